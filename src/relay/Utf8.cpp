/*
 * Replaces malformed UTF-8 and trims Unicode white space from both ends of a text. Trimming
 * decodes without validating, so text of unknown origin has to be repaired first. The trimmed
 * result is a view into the caller's bytes and lives no longer than they do.
 */
#include "relay/Utf8.h"

#include <cstdint>

namespace norl::relay {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Unicode separators (Z*), the C0 breaks and NEL.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Drops the lead byte's length bits and adds six bits per following byte: E2 80 A8 gives 0x2028.
char32_t decodeAt(std::string_view text, size_t start, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[start + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

size_t sequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int trailing = 0;
    // Bounds for the first trailing byte only; narrowing them rejects overlong forms (after E0 and
    // F0), surrogates (after ED) and values above U+10FFFF (after F4).
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead == 0xE0) {
      trailing = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      trailing = 2;
    } else if (lead == 0xED) {
      trailing = 2, high = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
      trailing = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      trailing = 3;
    } else if (lead == 0xF4) {
      trailing = 3, high = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and anything from F5 up cannot start a sequence.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool whole = true;
    for (int k = 0; k < trailing; ++k) {
      if (j >= n || static_cast<uint8_t>(bytes[j]) < low || static_cast<uint8_t>(bytes[j]) > high) {
        whole = false;
        break;
      }
      low = 0x80, high = 0xBF;
      ++j;
    }
    if (whole) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;  // one replacement for the whole broken prefix
    }
    // The byte that broke a sequence is not consumed: E2 82 41 becomes one replacement, then 41 is
    // read afresh as "A".
    i = j;
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t length = sequenceLength(static_cast<uint8_t>(text[start]));
    // The length check comes first, so decoding never reads past the end.
    if (start + length > text.size() || !isSpace(decodeAt(text, start, length))) break;
    start += length;
  }
  size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, but not before start.
    size_t begin = end - 1;
    while (begin > start && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    if (!isSpace(decodeAt(text, begin, end - begin))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace norl::relay
