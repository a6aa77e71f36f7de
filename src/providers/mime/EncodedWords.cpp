/*
 * Decodes and writes the encoded words of header text. Decoding walks the regex matches from left
 * to right, holding the bytes of adjacent words back until the charset or the text between them
 * changes. Both writing entry points end in wordsOf, which packs whole grapheme clusters into
 * base64 words. The pattern is shared by the whole process and the matcher by all calls on a
 * thread, so each decode resets the matcher before and after use.
 */
#include "providers/mime/EncodedWords.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <memory>
#include <optional>

#include "core/util/Text.h"
#include "providers/mime/Base64.h"
#include "providers/mime/Charset.h"
#include "providers/mime/QuotedPrintable.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

// Group 1 is the charset, group 2 the encoding letter and group 3 the data, which can hold neither
// white space nor a question mark. The pattern is never freed, since matchers keep pointing to it.
const icu::RegexPattern* pattern() {
  static const icu::RegexPattern* p = [] {
    UErrorCode st = U_ZERO_ERROR;
    return icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(R"(=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?=)"), 0, st);
  }();
  return p;
}

// One matcher per thread, reset onto each input.
icu::RegexMatcher* matcher() {
  thread_local std::unique_ptr<icu::RegexMatcher> m = [] {
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> r(pattern()->matcher(st));
    return U_SUCCESS(st) ? std::move(r) : nullptr;
  }();
  return m.get();
}

bool onlyFoldingWhite(std::string_view gap) {
  for (char c : gap)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

std::string wordsOf(std::string_view text) {
  const std::vector<size_t> cuts = text::graphemeBoundaries(text);
  std::string out;
  size_t chunkStart = 0, prev = 0;
  auto closeChunk = [&](size_t end) {
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    out += Base64::encode(text.substr(chunkStart, end - chunkStart));
    out += "?=";
  };
  // cuts holds each cluster's start and, last, the end of the text.
  for (size_t k = 1; k < cuts.size(); ++k) {
    const size_t end = cuts[k];
    // 45 bytes become 60 base64 characters, 72 with the 12 of framing, within RFC 2047's limit of
    // 75. Twenty 3-byte characters thus split into words of 45 and 15 bytes. The first test
    // prevents an empty word when a single cluster exceeds 45 bytes.
    if (prev > chunkStart && end - chunkStart > 45) {
      closeChunk(prev);
      chunkStart = prev;
    }
    prev = end;
  }
  if (prev > chunkStart) closeChunk(prev);
  return out;
}

}  // namespace

std::string EncodedWords::decode(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  icu::RegexMatcher* m = matcher();
  if (m == nullptr) return std::string(text);
  UErrorCode st = U_ZERO_ERROR;
  // The UText reads the UTF-8 in place, so match positions are byte offsets that fit text.substr
  // directly.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
  if (U_FAILURE(st)) return std::string(text);
  m->reset(ut);

  std::string out;
  std::string pending;
  std::optional<std::string> pendingCharset;
  size_t cursor = 0;
  auto flush = [&] {
    out += Charset::decode(pending, std::string_view(*pendingCharset));
    pending.clear();
    pendingCharset.reset();
  };
  auto group = [&](int g) {
    const auto s = static_cast<size_t>(m->start64(g, st));
    const auto e = static_cast<size_t>(m->end64(g, st));
    return text.substr(s, e - s);
  };
  while (m->find(st) && U_SUCCESS(st)) {
    const auto start = static_cast<size_t>(m->start64(st));
    const auto end = static_cast<size_t>(m->end64(st));
    const std::string_view gap = text.substr(cursor, start - cursor);
    if (pendingCharset) {
      // The held bytes must go out before the gap, or the text would change order.
      if (!onlyFoldingWhite(gap)) {
        flush();
        out += gap;
      }
    } else {
      out += gap;
    }
    std::string_view charset = group(1);
    // RFC 2231 allows a language after the charset: "utf-8*en" is read as "utf-8".
    if (const size_t star = charset.find('*'); star != std::string_view::npos)
      charset = charset.substr(0, star);
    const char letter = group(2)[0];
    const std::string_view encoded = group(3);
    const Bytes bytes = (letter == 'B' || letter == 'b') ? Base64::decodeLenient(encoded)
                                                         : QuotedPrintable::decode(encoded, true);
    // Words of one charset are joined so a character split between them reads whole; words of
    // a charset with shift states (ISO-2022-JP) each end in their plain state and are read
    // alone, since their joined bytes hold a shift sequence converters refuse.
    if (pendingCharset && (detail::lower(*pendingCharset) != detail::lower(charset) ||
                           Charset::isStateful(charset))) {
      out += Charset::decode(pending, std::string_view(*pendingCharset));
      pending.clear();
    }
    pending += bytes;
    pendingCharset = std::string(charset);
    cursor = end;
  }
  if (pendingCharset) flush();
  out += text.substr(cursor);
  // The matcher outlives this call, so it is taken off the text before the UText closes.
  icu::UnicodeString empty;
  m->reset(empty);
  utext_close(ut);
  return out;
}

std::string EncodedWords::encodeIfNeeded(std::string_view text) {
  bool needs = text.find("=?") != std::string_view::npos;
  for (size_t i = 0; !needs && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tab, CR, LF and every byte of a non-ASCII character force encoding too.
    if (c < 0x20 || c > 0x7e) needs = true;
  }
  if (!needs) return std::string(text);
  return wordsOf(text);
}

std::string EncodedWords::encode(std::string_view text) {
  return wordsOf(text);
}

}  // namespace norl::mime
