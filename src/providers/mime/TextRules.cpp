/*
 * Supplies the low-level UTF-8 text operations of the mail code: validity checks, trimming, case
 * changes, separator search and replacement. Trimming runs through trimBy with a character test
 * and returns a view into the caller's string, which must outlive it, while conversions and
 * replacements return new strings. findChar and rfindChar do a plain byte search and let
 * standsAlone confirm each hit.
 */
#include "providers/mime/TextRules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

#include "core/util/Text.h"

namespace norl::mime::detail {
namespace {

// Below 0x80 only space and tab count, which saves the ICU lookup for ASCII. A no-break space,
// U+00A0, is a space separator and so counts too.
bool isSpace(UChar32 c) noexcept {
  if (c == ' ' || c == '\t') return true;
  if (c < 0x80) return false;
  return u_charType(c) == U_SPACE_SEPARATOR;
}

bool isWhite(UChar32 c) noexcept {
  if (c >= 0x0a && c <= 0x0d) return true;
  if (c == 0x85 || c == 0x2028 || c == 0x2029) return true;
  return isSpace(c);
}

}  // namespace

bool isAscii(std::string_view s) noexcept {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    // memcpy allows the load at any alignment. The mask tests the top bit of all eight bytes at
    // once, so byte order does not matter.
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

bool isValidUtf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Skips eight ASCII bytes at a time. A word with any high bit falls through to the single
    // steps below, and the fast path is tried again after each character.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // Large inputs are walked in int32 windows so U8_NEXT's int indexes never overflow.
    int32_t j = static_cast<int32_t>(0);
    // The window starts anew at each character, so its far end cannot cut one in two.
    const size_t left = n - i;
    const int32_t len = left > (1u << 30) ? (1 << 30) : static_cast<int32_t>(left);
    UChar32 c;
    U8_NEXT(p + i, j, len, c);
    if (c < 0) return false;
    i += static_cast<size_t>(j);
  }
  return true;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Bytes from 0x80 up become two: 0xE9 gives 0xC3, from its top two bits, and 0xA9, from its
      // low six.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

std::string utf8OrLatin1(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  return latin1ToUtf8(bytes);
}

std::string_view trimBy(std::string_view s, bool (*pred)(int32_t c)) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t b = 0, e = static_cast<int32_t>(s.size());
  while (b < e) {
    // Works on a copy of the position, so a rejected character stays in the result.
    int32_t i = b;
    UChar32 c;
    U8_NEXT(p, i, e, c);
    if (c < 0 || !pred(c)) break;
    b = i;
  }
  // Stops at b, so a string made up wholly of accepted characters ends as an empty view.
  while (e > b) {
    int32_t i = e;
    UChar32 c;
    U8_PREV(p, b, i, c);
    if (c < 0 || !pred(c)) break;
    e = i;
  }
  return s.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

std::string_view trimSpaces(std::string_view s) noexcept {
  return trimBy(s, isSpace);
}
std::string_view trimWhite(std::string_view s) noexcept {
  return trimBy(s, isWhite);
}

std::string lower(std::string_view s) {
  if (isAscii(s)) return text::asciiLower(s);
  return text::toLower(s);
}

std::string upper(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return text::toUpper(s);
}

// The caller passes the index of an ASCII byte. A comma followed by U+0301 gives false. ASCII
// neighbours are never such marks and are skipped without a lookup, and a malformed neighbour
// counts as no mark.
bool standsAlone(std::string_view s, size_t i) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  if (i + 1 < n && p[i + 1] >= 0x80) {
    int32_t j = static_cast<int32_t>(0);
    const size_t left = n - i - 1;
    const int32_t len = left > 8 ? 8 : static_cast<int32_t>(left);
    UChar32 c;
    U8_NEXT(p + i + 1, j, len, c);
    if (c >= 0) {
      const int gcb = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
      if (gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK) return false;
    }
  }
  if (i > 0 && p[i - 1] >= 0x80) {
    // Four bytes back is enough for the longest UTF-8 sequence.
    const size_t from = i >= 4 ? i - 4 : 0;
    int32_t j = static_cast<int32_t>(i - from);
    UChar32 c;
    U8_PREV(p + from, 0, j, c);
    if (c >= 0 && u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND)
      return false;
  }
  return true;
}

// A hit that carries a mark is passed over: in "a", comma, U+0301, "b,c" the comma at 1 is skipped
// and 5 is returned.
size_t findChar(std::string_view s, char c, size_t from) noexcept {
  while (from < s.size()) {
    const size_t i = s.find(c, from);
    if (i == std::string_view::npos) return i;
    if (standsAlone(s, i)) return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

// end is one past the last position searched, so setting it to a rejected hit leaves that hit out
// of the next search.
size_t rfindChar(std::string_view s, char c) noexcept {
  size_t end = s.size();
  while (end > 0) {
    const size_t i = s.rfind(c, end - 1);
    if (i == std::string_view::npos) return i;
    if (standsAlone(s, i)) return i;
    if (i == 0) break;
    end = i;
  }
  return std::string_view::npos;
}

// from must not be empty: it would match at the same position forever. Inserted text is not
// searched again, so replacing "aa" by "b" in "aaa" gives "ba".
std::string replaced(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Quotes are handled before doubled backslashes, so three backslashes and a quote become one
// backslash and a quote.
std::string unescapeQuoted(std::string_view s) {
  return replaced(replaced(s, "\\\"", "\""), "\\\\", "\\");
}

}  // namespace norl::mime::detail
