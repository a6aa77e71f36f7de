#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norl::mime {

// Charset names of mail and the one way bytes become text.
struct Charset {
  Charset() = delete;

  // The converter a charset name stands for (trimmed of blanks and quotes, any case): the names of
  // the fixed table, then ICU's registry of IANA names. None when neither knows the name.
  [[nodiscard]] static std::optional<std::string> encoding(std::string_view name);
  // The bytes as text: the named charset when it is known and the bytes are valid in it, else
  // UTF-8 when valid, else Windows-1252 when valid, else UTF-8 with U+FFFD for every invalid
  // sequence. Always returns UTF-8 text.
  [[nodiscard]] static std::string decode(std::string_view bytes,
                                          std::optional<std::string_view> charset);
};

}  // namespace norl::mime
