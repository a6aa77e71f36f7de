#pragma once

#include <string>
#include <string_view>

namespace norl::relay {

// The text with each invalid UTF-8 sequence (each maximal subpart) replaced by U+FFFD.
[[nodiscard]] std::string repairUtf8(std::string_view bytes);

// Valid UTF-8 text without the Unicode white space and line breaks at both ends.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

}  // namespace norl::relay
