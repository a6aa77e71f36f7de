#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norl::text {

// User-perceived characters (extended grapheme clusters) of UTF-8 text.
[[nodiscard]] size_t graphemeCount(std::string_view utf8);
// The first `count` grapheme clusters (the whole text when it is shorter).
[[nodiscard]] std::string graphemePrefix(std::string_view utf8, size_t count);
// The longest prefix of at most maxBytes bytes that ends on a grapheme boundary.
[[nodiscard]] std::string truncateUtf8Bytes(std::string_view utf8, size_t maxBytes);
// Byte offsets of grapheme cluster starts, plus the text's size at the end.
[[nodiscard]] std::vector<size_t> graphemeBoundaries(std::string_view utf8);

// Unicode full case mapping in the root locale ("ß" upper-cases to "SS").
[[nodiscard]] std::string toLower(std::string_view utf8);
[[nodiscard]] std::string toUpper(std::string_view utf8);
// Unicode case folding, for case-insensitive comparison.
[[nodiscard]] std::string foldCase(std::string_view utf8);

// Unicode scalars of UTF-8 text; malformed sequences become U+FFFD.
[[nodiscard]] std::u32string scalars(std::string_view utf8);
[[nodiscard]] std::string fromScalars(std::u32string_view s);
void appendUtf8(std::string& out, char32_t c);
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

// The two-letter Unicode general category of a scalar ("Lu", "Cc", "Cf", "Zs", ...).
[[nodiscard]] std::string_view generalCategory(char32_t c);

// The text as a double-quoted literal with escapes, so control characters in outside input cannot
// disguise what an error message shows.
[[nodiscard]] std::string quotedLiteral(std::string_view s);
// %XX escapes decoded; nothing when an escape is cut short or not hexadecimal.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view s);

// ASCII-only helpers for protocol text.
[[nodiscard]] std::string asciiLower(std::string_view s);
[[nodiscard]] bool iequalsAscii(std::string_view a, std::string_view b);
[[nodiscard]] std::string_view trimAscii(std::string_view s);

}  // namespace norl::text
