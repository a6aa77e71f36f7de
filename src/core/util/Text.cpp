/*
 * Works on UTF-8 text: counts and cuts it by grapheme cluster, maps case, converts to and from
 * code points, and escapes, decodes or trims protocol strings. The cluster functions share one
 * walk over ICU's character boundaries, which hands byte offsets to a callback that can end the
 * walk early. Counting, prefixing and lowering first try a cheaper path for simple text. The break
 * iterator kept per thread is the only state that outlives a call.
 */
#include "core/util/Text.h"

#include "core/util/DirectionOverrides.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace norl::text {
namespace {

// Creating a break iterator is costly; each thread keeps one.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The initializer runs once per thread, so a failed creation leaves null for the rest of the
    // thread's life and forEachBoundary walks code points instead.
    return U_SUCCESS(status) ? std::move(bi) : nullptr;
  }();
  return it.get();
}

// Calls f(offset) for each boundary after the start; stops when f returns false.
template <class F>
void forEachBoundary(std::string_view utf8, F&& f) {
  if (utf8.empty()) return;
  icu::BreakIterator* bi = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (bi == nullptr || U_FAILURE(status)) {
    // Without ICU's rules fall back to code points, which is never worse than bytes.
    for (size_t i = 0; i < utf8.size();) {
      UChar32 c;
      int32_t j = static_cast<int32_t>(i);
      U8_NEXT(utf8.data(), j, static_cast<int32_t>(utf8.size()), c);
      i = static_cast<size_t>(j);
      if (!f(i)) break;
    }
    if (ut) utext_close(ut);
    return;
  }
  bi->setText(ut, status);
  // next() gives the end of each cluster, so the callback never sees offset 0 and the last offset
  // is the text's size. Over UTF-8 these are byte offsets: a precomposed "é" and then "a" give 2
  // and 3.
  for (int32_t p = bi->next(); p != icu::BreakIterator::DONE; p = bi->next()) {
    if (!f(static_cast<size_t>(p))) break;
  }
  // Detach the iterator from the UText before closing it.
  icu::UnicodeString empty;
  bi->setText(empty);
  utext_close(ut);
}

std::string fromUnicode(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

size_t graphemeCount(std::string_view utf8) {
  // Plain ASCII needs no rules: each character is a cluster of its own, but CR LF is one.
  if (std::all_of(utf8.begin(), utf8.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    size_t n = utf8.size();
    // "a\r\nb" has four bytes and one CR LF pair, so the count is 3.
    for (size_t i = 1; i < utf8.size(); ++i)
      if (utf8[i - 1] == '\r' && utf8[i] == '\n') --n;
    return n;
  }
  size_t n = 0;
  forEachBoundary(utf8, [&](size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string graphemePrefix(std::string_view utf8, size_t count) {
  if (count == 0) return {};
  // Fast path: a text with fewer bytes than the count has fewer clusters too.
  if (utf8.size() <= count) return std::string(utf8);
  // Text of characters that never join a neighbour (most letters, digits and signs, controls: the
  // cluster break classes Other, Control, CR and LF) needs no break iterator:
  // between two of them there is a boundary unless they are CR LF. Meeting any other character
  // (a combining mark, a joiner, Hangul jamo, an emoji part) before the count is reached hands the
  // text to ICU.
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  // U8_NEXT is used with int32_t offsets, so this scan covers at most INT32_MAX bytes; the size
  // test after the loop sends a longer text on to the boundary walk.
  const auto size = static_cast<int32_t>(std::min<size_t>(utf8.size(), INT32_MAX));
  auto plain = [](UChar32 c) {
    if (c < 0) return false;  // not well-formed
    if (c < 0x80) return true;
    const auto b = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return b == U_GCB_OTHER || b == U_GCB_CONTROL;
  };
  {
    size_t clusters = 0;
    int32_t at = 0;
    UChar32 previous = 0;
    U8_NEXT(bytes, at, size, previous);
    bool simple = plain(previous);
    while (simple && at < size) {
      const int32_t p = at;
      UChar32 c = 0;
      U8_NEXT(bytes, at, size, c);
      // Tested before the boundary ahead of c is counted, since a mark there would belong to the
      // cluster already read: "e" and U+0301 are one cluster.
      if (!plain(c)) {
        simple = false;
        break;
      }
      const bool crlf = previous == '\r' && c == '\n';
      previous = c;
      // p is where c starts, so a boundary at p closes the cluster before it. For "abc" and a
      // count of 2, b makes clusters 1, c makes it 2 with p at 2, and the result is "ab".
      if (!crlf && ++clusters == count) return std::string(utf8.substr(0, static_cast<size_t>(p)));
    }
    // The loop ran out with fewer than `count` boundaries inside the text, and there is one more
    // cluster than inner boundaries, so the whole text fits.
    if (simple && static_cast<size_t>(size) == utf8.size()) return std::string(utf8);
  }
  size_t n = 0, end = utf8.size();
  forEachBoundary(utf8, [&](size_t p) {
    if (++n == count) {
      end = p;
      return false;
    }
    return true;
  });
  return std::string(utf8.substr(0, end));
}

std::string truncateUtf8Bytes(std::string_view utf8, size_t maxBytes) {
  if (utf8.size() <= maxBytes) return std::string(utf8);
  // Stays 0 when the first cluster alone is longer than maxBytes, and the result is then empty.
  // For "a" and a four-byte emoji with maxBytes 3, the boundaries are 1 and 5, so the cut falls at
  // 1.
  size_t end = 0;
  forEachBoundary(utf8, [&](size_t p) {
    if (p > maxBytes) return false;
    end = p;
    return true;
  });
  return std::string(utf8.substr(0, end));
}

std::vector<size_t> graphemeBoundaries(std::string_view utf8) {
  std::vector<size_t> out{0};
  if (utf8.empty()) return out;
  forEachBoundary(utf8, [&](size_t p) {
    out.push_back(p);
    return true;
  });
  if (out.back() != utf8.size()) out.push_back(utf8.size());
  return out;
}

std::string toLower(std::string_view utf8) {
  // Plain ASCII lowers the same way without the round trip through UTF-16 (triage lowers whole
  // message bodies).
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size()));
  // The root locale keeps the mapping free of the user's language: under Turkish rules "I" would
  // lower to a dotless i.
  s.toLower(icu::Locale::getRoot());
  return fromUnicode(s);
}

std::string toUpper(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size()));
  s.toUpper(icu::Locale::getRoot());
  return fromUnicode(s);
}

std::string foldCase(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size()));
  // Folding can change the length: "ß" and "SS" both become "ss", so the two compare equal.
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return fromUnicode(s);
}

std::u32string scalars(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so U+FFFD is written for them and the
  // bytes added are well-formed whatever is passed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte holds the top bits and the next byte the low six: U+00E9 gives 0xC0 | 3 and
    // 0x80 | 0x29, so C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The embeddings and overrides with the character that ends them, then the isolates with theirs.
// The byte ranges in withoutDirectionOverrides must cover the same characters.
bool isDirectionOverride(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string withoutDirectionOverrides(std::string_view utf8) {
  // All of them are E2 80 AA..AE or E2 81 A6..A9 in UTF-8.
  auto at = [&](size_t i) {
    if (i + 2 >= utf8.size() || utf8[i] != '\xE2') return false;
    const auto b1 = static_cast<unsigned char>(utf8[i + 1]);
    const auto b2 = static_cast<unsigned char>(utf8[i + 2]);
    return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
  };
  std::string out;
  // The end of the last sequence removed; what lies between it and the next one is copied in one
  // piece. For "a", E2 80 AE, "b", the hit at 1 copies "a" and moves this to 4, and the tail "b"
  // follows after the loop.
  size_t from = 0;
  for (size_t i = utf8.find('\xE2'); i != std::string_view::npos; i = utf8.find('\xE2', i + 1)) {
    if (!at(i)) continue;
    out.append(utf8.substr(from, i - from));
    from = i + 3;
    i += 2;
  }
  if (from == 0) return std::string(utf8);
  out.append(utf8.substr(from));
  return out;
}

std::string fromScalars(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) appendUtf8(out, c);
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT gives a negative value for ill-formed bytes, overlong forms and encoded surrogates
    // included. Empty input is valid.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string_view generalCategory(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: return "Lu";
    case U_LOWERCASE_LETTER: return "Ll";
    case U_TITLECASE_LETTER: return "Lt";
    case U_MODIFIER_LETTER: return "Lm";
    case U_OTHER_LETTER: return "Lo";
    case U_NON_SPACING_MARK: return "Mn";
    case U_COMBINING_SPACING_MARK: return "Mc";
    case U_ENCLOSING_MARK: return "Me";
    case U_DECIMAL_DIGIT_NUMBER: return "Nd";
    case U_LETTER_NUMBER: return "Nl";
    case U_OTHER_NUMBER: return "No";
    case U_CONNECTOR_PUNCTUATION: return "Pc";
    case U_DASH_PUNCTUATION: return "Pd";
    case U_START_PUNCTUATION: return "Ps";
    case U_END_PUNCTUATION: return "Pe";
    case U_INITIAL_PUNCTUATION: return "Pi";
    case U_FINAL_PUNCTUATION: return "Pf";
    case U_OTHER_PUNCTUATION: return "Po";
    case U_MATH_SYMBOL: return "Sm";
    case U_CURRENCY_SYMBOL: return "Sc";
    case U_MODIFIER_SYMBOL: return "Sk";
    case U_OTHER_SYMBOL: return "So";
    case U_SPACE_SEPARATOR: return "Zs";
    case U_LINE_SEPARATOR: return "Zl";
    case U_PARAGRAPH_SEPARATOR: return "Zp";
    case U_CONTROL_CHAR: return "Cc";
    case U_FORMAT_CHAR: return "Cf";
    case U_SURROGATE: return "Cs";
    case U_PRIVATE_USE_CHAR: return "Co";
    default: return "Cn";
  }
}

std::string quotedLiteral(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned so that UTF-8 bytes from 0x80 up do not compare below 0x20 where char is
  // signed; they are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: for "%4", i + 2 is 2 and so is the size.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = val(s[i + 1]), lo = val(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, an "A". The result may hold any byte, zero included, and need
    // not be valid UTF-8.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Letters outside ASCII must match byte for byte, so "É" and "é" differ.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimAscii(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace norl::text
