#pragma once

#include <string>
#include <string_view>

namespace norl::text {

// The bidirectional embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069): outside
// text holding them reorders what the owner sees ("Invoice<U+202E>gpj.exe" shows as
// "Invoiceexe.jpg"). Defined with the other text rules (Text.cpp).
[[nodiscard]] bool isDirectionOverride(char32_t c);
// The text without them; text holding none is returned as it is.
[[nodiscard]] std::string withoutDirectionOverrides(std::string_view utf8);

}  // namespace norl::text
