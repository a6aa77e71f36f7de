/*
 * Picks the first meeting link out of free text in two stages. A deliberately broad ICU pattern
 * finds anything shaped like a web address, then hostOf() isolates the host and recognised()
 * compares it with the known list. Only the host decides, so a meeting name in a path or user part
 * does not count.
 */
#include "providers/google/MeetingLinks.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "core/util/Text.h"

namespace norl::google {

namespace {

// Compiled once, on first use, and shared by all threads. Null when compilation failed, and
// first() then finds nothing.
const icu::RegexPattern* urlPattern() {
  static std::once_flag once;
  static std::unique_ptr<icu::RegexPattern> pattern;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    pattern.reset(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(R"(https?://[^\s<>"'()\[\]]+)"),
                                   UREGEX_CASE_INSENSITIVE, parse, status));
    if (U_FAILURE(status)) pattern.reset();
  });
  return pattern.get();
}

// The host of an absolute URL (no user part, no port), lower-cased; none when it has none.
std::optional<std::string> hostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return std::nullopt;
  for (unsigned char c : rest)
    if (c <= 0x20 || c == '%' || c == '\\' || c == '^' || c == '|' || c == '{' || c == '}' ||
        c == '`')
      return std::nullopt;
  return text::toLower(rest);
}

bool recognised(const std::string& host) {
  for (const char* h : MeetingLinks::hosts) {
    const std::string_view known(h);
    if (host == known) return true;
    // The character before the suffix must be a dot: "us02web.zoom.us" has one at index 7 and
    // passes, while "notzoom.us" has a "t" there and fails.
    if (host.size() > known.size() + 1 &&
        host.compare(host.size() - known.size(), known.size(), known) == 0 &&
        host[host.size() - known.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> MeetingLinks::first(
    const std::vector<std::optional<std::string>>& texts) {
  const icu::RegexPattern* pattern = urlPattern();
  if (!pattern) return std::nullopt;
  for (const auto& t : texts) {
    if (!t) continue;
    std::string_view searched = *t;
    const bool cut = searched.size() > kSearchedBytes;
    if (cut) {
      // Steps back over UTF-8 continuation bytes so the cut never splits a character: if a
      // three-byte one starts at 65535, end moves from 65536 to 65535 and the whole character is
      // left out.
      size_t end = kSearchedBytes;
      while (end > 0 && (static_cast<unsigned char>(searched[end]) & 0xC0) == 0x80) --end;
      searched = searched.substr(0, end);
    }
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(searched.data(), searched.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status)) continue;
    // Outside text: bound the work a pathological text can cause.
    matcher->setTimeLimit(1000, status);
    // Reaching the time limit sets status to a failure, which ends this text only; the next one
    // starts with a fresh status.
    while (matcher->find(status) && U_SUCCESS(status)) {
      // A match that runs to the cut may go on past it.
      if (cut && matcher->end(status) == input.length()) break;
      icu::UnicodeString match = matcher->group(status);
      if (U_FAILURE(status)) break;
      std::string link;
      match.toUTF8String(link);
      while (!link.empty() &&
             std::string_view(".,;:!?>").find(link.back()) != std::string_view::npos)
        link.pop_back();
      auto host = hostOf(link);
      if (host && recognised(*host)) return link;
    }
  }
  return std::nullopt;
}

}  // namespace norl::google
