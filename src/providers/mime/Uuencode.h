#pragma once

#include <string_view>

#include "providers/mime/Bytes.h"

namespace norl::mime {

// The uuencoding of old mailers ("Content-Transfer-Encoding: x-uuencode"): a "begin MODE NAME"
// line, lines that open with their length, and "end".
struct Uuencode {
  Uuencode() = delete;

  // The bytes of the first encoded file in the text; the text as it is when it has no "begin"
  // line. Lines that do not read are skipped; a missing "end" ends with the text.
  [[nodiscard]] static Bytes decode(std::string_view text);
};

}  // namespace norl::mime
