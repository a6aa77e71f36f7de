/*
 * Turns raw bytes and agent output into text that can be measured, cut and displayed. Lengths and
 * cuts count grapheme clusters, while trimming walks code points or plain bytes. Preparing text
 * for display combines these steps: decode a bounded start, drop what could disturb the screen,
 * then measure and shorten. No state is kept between calls.
 */
#include "agents/runs/RunText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/util/DirectionOverrides.h"
#include "core/util/Text.h"

namespace norl::runtext {

std::string decodeUtf8(std::string_view bytes) {
  if (text::isValidUtf8(bytes)) return std::string(bytes);
  return text::fromScalars(text::scalars(bytes));
}

std::string trimmed(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative c for ill-formed bytes, so trimming stops there and keeps them.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // begin is the lower bound, so the backward walk cannot pass the front trim; text of white
    // space alone ends up empty.
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string_view trimSpacesTabs(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string prefix(std::string_view s, size_t n) {
  return text::graphemePrefix(s, n);
}

std::string suffix(std::string_view s, size_t n) {
  // A cluster takes at least one byte, so a text of n bytes or fewer needs no boundary search.
  if (s.size() <= n) return std::string(s);
  const auto bounds = text::graphemeBoundaries(s);  // starts, then the size
  const size_t clusters = bounds.empty() ? 0 : bounds.size() - 1;
  if (clusters <= n) return std::string(s);
  // With 5 clusters and n = 2 this cuts at bounds[3], the start of the fourth; with n = 0 it cuts
  // at the end.
  return std::string(s.substr(bounds[clusters - n]));
}

size_t length(std::string_view s) {
  return text::graphemeCount(s);
}

namespace {

// Bidirectional embeddings, overrides and isolates, and the marks that steer them: text that
// reorders what follows it on the screen.
bool isBidiControl(UChar32 c) {
  return text::isDirectionOverride(static_cast<char32_t>(c)) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

// The length of a terminal escape sequence at the start of s (ESC, then CSI, OSC or one more
// character), or 0.
size_t escapeLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1b') return 0;
  if (s[1] == '[') {
    size_t i = 2;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
           static_cast<unsigned char>(s[i]) < 0x40)
      ++i;
    // "\x1b[31m" gives 5, final byte included. A byte that cannot end the sequence is not counted,
    // so the caller reads it as text.
    return i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 &&
                   static_cast<unsigned char>(s[i]) < 0x7F
               ? i + 1
               : i;
  }
  if (s[1] == ']') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    // An unterminated OSC sequence swallows the rest.
    return s.size();
  }
  return 2;
}

}  // namespace

std::string shown(std::string_view text, size_t limit, bool keepLines) {
  // Only the start can be shown: a text of megabytes is not read to its end.
  const size_t look = std::min(text.size(), limit * 16 + 64);
  // With limit 100, look is 1664 bytes. That cut can split a character, so decoding comes after
  // it.
  const std::string valid = decodeUtf8(text.substr(0, look));
  std::string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const uint8_t*>(valid.data());
  const auto n = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < n;) {
    // Tested before the control check, which would drop only the ESC and leave "[31m" visible.
    if (const size_t skip = escapeLength(std::string_view(valid).substr(static_cast<size_t>(i)))) {
      i += static_cast<int32_t>(skip);
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c == '\n' && keepLines) {
      out += '\n';
    } else if (c == '\n' || c == '\t' || c == '\r') {
      // A run of breaks and tabs becomes one space, and none at the start: "a\r\n\tb" gives "a b".
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    } else if (c >= 0 && !u_iscntrl(c) && !isBidiControl(c)) {
      out.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  if (text.size() <= look && length(out) <= limit) return out;
  if (limit == 0) return {};
  // One place is kept for the ellipsis: "abcdefg" with limit 5 gives "abcd…".
  return trimmed(prefix(out, limit - 1)) + "\u2026";
}

std::vector<std::string> nonEmptyLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size after a final line feed; that last piece is empty and dropped.
  while (start <= s.size()) {
    const auto nl = s.find('\n', start);
    const auto piece =
        s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace norl::runtext
