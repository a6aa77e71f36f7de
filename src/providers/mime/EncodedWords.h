#pragma once

#include <string>
#include <string_view>

namespace norl::mime {

// The encoded words of mail headers (RFC 2047).
struct EncodedWords {
  EncodedWords() = delete;

  // Replaces every encoded word by its text; white space between adjacent words goes, and adjacent
  // words of one charset are decoded from their joined bytes. Text without "=?" is returned as is.
  [[nodiscard]] static std::string decode(std::string_view text);
  // The text itself when it is printable ASCII without "=?"; otherwise UTF-8 base64 words of at
  // most 45 bytes of whole characters each, joined by CRLF and a space.
  [[nodiscard]] static std::string encodeIfNeeded(std::string_view text);
  // The same words without the printable-ASCII shortcut (used where a quoted form is unsafe).
  [[nodiscard]] static std::string encode(std::string_view text);
};

}  // namespace norl::mime
