#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Character rules shared by the mail-format readers: the two strengths of trimming, Unicode lower
// case with a fast path for ASCII, UTF-8 checks and the grapheme test for ASCII separators.
namespace norl::mime::detail {

[[nodiscard]] bool isAscii(std::string_view s) noexcept;
[[nodiscard]] bool isValidUtf8(std::string_view s) noexcept;
// Each byte one character (ISO 8859-1).
[[nodiscard]] std::string latin1ToUtf8(std::string_view bytes);
// UTF-8 when valid, else ISO 8859-1: how header blocks are read.
[[nodiscard]] std::string utf8OrLatin1(std::string_view bytes);

// Removes the code points that pred accepts from both ends; stops at malformed UTF-8.
[[nodiscard]] std::string_view trimBy(std::string_view s, bool (*pred)(int32_t c)) noexcept;
// Removes the tab and every Unicode space separator (Zs) from both ends.
[[nodiscard]] std::string_view trimSpaces(std::string_view s) noexcept;
// Also removes U+000A..U+000D, U+0085, U+2028 and U+2029.
[[nodiscard]] std::string_view trimWhite(std::string_view s) noexcept;
// Locale-independent Unicode lower case.
[[nodiscard]] std::string lower(std::string_view s);
[[nodiscard]] std::string upper(std::string_view s);

// True when the ASCII byte at i is a character of its own: no combining mark (or other grapheme
// extender) follows it and no prepended mark precedes it. A separator that carries a mark is not
// that separator.
[[nodiscard]] bool standsAlone(std::string_view s, size_t i) noexcept;
// Position of the next standalone ASCII character c at or after from; npos when none.
[[nodiscard]] size_t findChar(std::string_view s, char c, size_t from = 0) noexcept;
// Position of the last standalone c; npos when none.
[[nodiscard]] size_t rfindChar(std::string_view s, char c) noexcept;

// Inside a quoted string: backslash-quote becomes a quote, then a doubled backslash one backslash.
[[nodiscard]] std::string unescapeQuoted(std::string_view s);
// Every occurrence of from replaced by to, left to right.
[[nodiscard]] std::string replaced(std::string_view s, std::string_view from, std::string_view to);

// Steps taken by the scans that hostile input could make repeat (delimiter lines compared, tag
// candidates examined), counted per thread so a test can show the work grows linearly with the
// input without timing anything.
inline thread_local uint64_t scanSteps = 0;

[[nodiscard]] inline int hexValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace norl::mime::detail
