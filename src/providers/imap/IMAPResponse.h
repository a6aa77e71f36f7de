#pragma once

// The parsed model of IMAP server responses: values, untagged data, completions, FETCH items and
// LIST entries. Plain values; the parser fills them and the client and provider read them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/Clock.h"
#include "providers/mime/Bytes.h"

namespace norl::imap {

using Bytes = mime::Bytes;

// One token of a response: an atom, a quoted string or literal, a parenthesised list, or NIL.
class IMAPValue {
 public:
  enum class Kind { atom, string, list, nil_ };

  IMAPValue() = default;
  [[nodiscard]] static IMAPValue atom(std::string text);
  [[nodiscard]] static IMAPValue string(Bytes bytes);
  [[nodiscard]] static IMAPValue list(std::vector<IMAPValue> items);
  [[nodiscard]] static IMAPValue nil() { return {}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // An atom's text; a string's bytes as UTF-8, or ISO Latin-1 when they are not valid UTF-8.
  [[nodiscard]] std::optional<std::string> text() const;
  // An atom's or a string's bytes.
  [[nodiscard]] std::optional<Bytes> data() const;
  // A list's elements; null for every other kind.
  [[nodiscard]] const std::vector<IMAPValue>* list() const noexcept {
    return kind_ == Kind::list ? &items_ : nullptr;
  }
  // The text as an unsigned 32-bit decimal number.
  [[nodiscard]] std::optional<uint32_t> number() const;
  // About the memory the value holds, its elements included.
  [[nodiscard]] size_t approximateSize() const noexcept {
    size_t n = sizeof(IMAPValue) + bytes_.size();
    for (const IMAPValue& item : items_) n += item.approximateSize();
    return n;
  }

  friend bool operator==(const IMAPValue&, const IMAPValue&) = default;

 private:
  Kind kind_ = Kind::nil_;
  std::string bytes_;
  std::vector<IMAPValue> items_;
};

struct IMAPUntagged {
  std::string kind;  // upper case: "EXISTS", "FETCH", "OK", ...
  std::optional<uint32_t> number;
  std::vector<IMAPValue> values;  // empty for status responses
  std::string text;               // the text of a status response; empty for all others
  friend bool operator==(const IMAPUntagged&, const IMAPUntagged&) = default;
};

struct IMAPResponse {
  enum class Kind { tagged, untagged, continuation };
  Kind kind = Kind::tagged;
  // tagged: the tag as received, the status in upper case and the text; continuation: text only.
  std::string tag;
  std::string status;
  std::string text;
  IMAPUntagged untagged;  // for untagged responses

  friend bool operator==(const IMAPResponse&, const IMAPResponse&) = default;
};

// A FETCH item's name in one form, however the server wrote it: upper case, ".PEEK" removed, and
// inside a section's brackets each header field name unquoted ("FROM" and FROM are one field)
// with one space between words. Item lookups and the names asked for both go through it.
[[nodiscard]] std::string canonicalItemName(std::string_view name);

// One FETCH response: item names in their canonical form (canonicalItemName).
struct IMAPFetch {
  std::optional<uint32_t> number;
  std::map<std::string, IMAPValue> items;

  IMAPFetch() = default;
  IMAPFetch(std::optional<uint32_t> number, const std::vector<IMAPValue>& values);

  // The item of that name, written in any of its forms.
  [[nodiscard]] const IMAPValue* item(std::string_view name) const;
  [[nodiscard]] std::optional<uint32_t> uid() const;
  [[nodiscard]] std::set<std::string> flags() const;
  // Whether FLAGS holds the flag `lowered` names in lower case (flags match in any case).
  [[nodiscard]] bool hasFlag(std::string_view lowered) const;
  [[nodiscard]] std::optional<Date> internalDate() const;
  [[nodiscard]] std::optional<int64_t> size() const;
  // MODSEQ (CONDSTORE), where told.
  [[nodiscard]] std::optional<uint64_t> modseq() const;
  [[nodiscard]] std::optional<Bytes> header() const;
  [[nodiscard]] std::optional<Bytes> body() const;
};

// One LIST entry. The name is kept exactly as the server sent it (no modified UTF-7 decoding) and
// sent back in that form.
struct IMAPMailbox {
  std::set<std::string> flags;  // lower case
  std::optional<std::string> delimiter;
  std::string name;
  friend bool operator==(const IMAPMailbox&, const IMAPMailbox&) = default;
};

// The personal namespace as NAMESPACE tells it: where the owner's mailboxes are made ("INBOX." on
// a server that keeps every mailbox under the inbox) and the hierarchy separator.
struct IMAPNamespace {
  std::string prefix;
  std::optional<std::string> delimiter;
  friend bool operator==(const IMAPNamespace&, const IMAPNamespace&) = default;
};

// Decimal digits only (an optional sign first), fitting 32 bits.
[[nodiscard]] std::optional<uint32_t> parseUInt32(std::string_view text);
// A change number (CONDSTORE): decimal digits only, at most 2^63 - 1.
[[nodiscard]] std::optional<uint64_t> parseModseq(std::string_view text);
// A literal's byte count: decimal digits fitting a signed 64-bit integer.
[[nodiscard]] std::optional<int64_t> parseCount(std::string_view digits);

}  // namespace norl::imap
