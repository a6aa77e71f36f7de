#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norl::mime {

// One header field as written in the block: the name keeps its case, the value is unfolded.
struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

// The ordered fields of a header block (of a message or a MIME part), duplicates kept, looked up
// without regard to the case of names.
struct MIMEHeaders {
  std::vector<HeaderField> fields;

  MIMEHeaders() = default;
  // Wraps the list as it is (no trimming, no unfolding).
  explicit MIMEHeaders(std::vector<HeaderField> f) : fields(std::move(f)) {}

  // Reads the block up to its first empty line; continuation lines join the field before them.
  [[nodiscard]] static MIMEHeaders parse(std::string_view text);
  // The block parsed from its bytes, each field's name and value read as UTF-8 when valid. A value
  // that is not (raw 8-bit text, as mailers write it in the charset of the message's text) is read
  // in `textCharset` first when it reads there whole (by default the charset of the block's own
  // text type), else as UTF-8 when mostly valid, else as Windows-1252.
  [[nodiscard]] static MIMEHeaders parseBytes(
      std::string_view bytes, std::optional<std::string_view> textCharset = std::nullopt);

  // The value of the first field of that name; none when absent.
  [[nodiscard]] std::optional<std::string> operator[](std::string_view name) const;
  [[nodiscard]] const std::string* find(std::string_view name) const;
  // Every value of that name, in block order.
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
  // Every field name, lower-cased.
  [[nodiscard]] std::set<std::string> names() const;
  // The first value with its encoded words decoded; none when absent.
  [[nodiscard]] std::optional<std::string> decoded(std::string_view name) const;

  friend bool operator==(const MIMEHeaders&, const MIMEHeaders&) = default;
};

}  // namespace norl::mime
