#pragma once

#include <string>
#include <string_view>

#include "providers/mime/Bytes.h"

namespace norl::mime {

// Quoted-printable for bodies and for the Q form of encoded words.
struct QuotedPrintable {
  QuotedPrintable() = delete;

  // "=XX" becomes the byte, soft line breaks go, any other "=" stays literally; with
  // underscoreIsSpace "_" becomes a space (the Q form of header words).
  [[nodiscard]] static Bytes decode(std::string_view bytes, bool underscoreIsSpace);
  // UTF-8 text to quoted-printable lines of at most 76 characters joined by CRLF.
  [[nodiscard]] static std::string encode(std::string_view text);
};

}  // namespace norl::mime
