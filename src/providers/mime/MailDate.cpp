#include "providers/mime/MailDate.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/util/Text.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

std::unique_ptr<icu::SimpleDateFormat> formatter(const char* pattern) {
  UErrorCode st = U_ZERO_ERROR;
  auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern),
                                                   icu::Locale("en_US_POSIX"), st);
  if (U_FAILURE(st)) return nullptr;
  f->setTimeZone(*icu::TimeZone::getGMT());
  f->setLenient(false);
  return f;
}

struct Shared {
  std::mutex lock;
  // Patterns 0, 1, 4 and 5 need a year of at least three digits (see parse).
  std::array<std::unique_ptr<icu::SimpleDateFormat>, 6> parsers;
  std::unique_ptr<icu::SimpleDateFormat> writer;
  std::unique_ptr<icu::SimpleDateFormat> imapInternal;
  std::unique_ptr<icu::SimpleDateFormat> imapSearch;
  std::map<std::string, std::string, std::less<>> zones;

  Shared() {
    const char* patterns[] = {"d MMM yyyy HH:mm:ss Z", "d MMM yyyy HH:mm Z",  "d MMM yy HH:mm:ss Z",
                              "d MMM yy HH:mm Z",      "d MMM yyyy HH:mm:ss", "d MMM yyyy HH:mm"};
    for (size_t i = 0; i < parsers.size(); ++i) parsers[i] = formatter(patterns[i]);
    // Two-digit years are RFC 5322's obsolete form: 00-49 are 20xx, 50-99 are 19xx, whatever
    // today's date (ICU's own window moves with the clock).
    UErrorCode st = U_ZERO_ERROR;
    const UDate start1950 = -631152000000.0;  // 1950-01-01T00:00:00Z
    for (size_t i : {size_t{2}, size_t{3}})
      if (parsers[i]) parsers[i]->set2DigitYearStart(start1950, st);
    writer = formatter("EEE, dd MMM yyyy HH:mm:ss Z");
    imapInternal = formatter("d-MMM-yyyy HH:mm:ss Z");
    imapSearch = formatter("d-MMM-yyyy");
    zones = {{"UT", "+0000"},  {"UTC", "+0000"},  {"GMT", "+0000"}, {"Z", "+0000"},
             {"EST", "-0500"}, {"EDT", "-0400"},  {"CST", "-0600"}, {"CDT", "-0500"},
             {"MST", "-0700"}, {"MDT", "-0600"},  {"PST", "-0800"}, {"PDT", "-0700"},
             {"CET", "+0100"}, {"CEST", "+0200"}, {"BST", "+0100"}};
  }
};

Shared& shared() {
  static Shared s;
  return s;
}

std::optional<Date> readWhole(icu::SimpleDateFormat* f, const icu::UnicodeString& text) {
  if (f == nullptr) return std::nullopt;
  icu::ParsePosition pos(0);
  const UDate d = f->parse(text, pos);
  if (pos.getErrorIndex() >= 0 || pos.getIndex() != text.length()) return std::nullopt;
  return dateFromSeconds(d / 1000.0);
}

std::string write(icu::SimpleDateFormat* f, Date date) {
  if (f == nullptr) return {};
  icu::UnicodeString out;
  f->format(toSeconds(date) * 1000.0, out);
  std::string s;
  out.toUTF8String(s);
  return s;
}

// A token of one character that is a letter of any alphabet (military zones such as "A" or "Z").
bool isSingleLetter(std::string_view tok) {
  if (tok.empty() || text::graphemeCount(tok) != 1) return false;
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(tok.data()), i, static_cast<int32_t>(tok.size()), c);
  return c >= 0 && u_isalpha(c);
}

size_t countDigits(std::string_view tok) {
  size_t n = 0;
  for (char c : tok)
    if (c >= '0' && c <= '9') ++n;
  return n;
}

}  // namespace

std::optional<Date> MailDate::parse(std::optional<std::string_view> input) {
  if (!input) return std::nullopt;
  std::string s(detail::trimWhite(*input));
  if (s.empty() || s.size() > 1000) return std::nullopt;

  // Comments: drop from the first "(" through the first ")" after it, while there is one.
  while (true) {
    const size_t open = detail::findChar(s, '(');
    if (open == std::string::npos) break;
    const size_t close = detail::findChar(s, ')', open + 1);
    if (close == std::string::npos) break;
    s.erase(open, close - open + 1);
  }
  // A weekday ends at a comma among the first five characters.
  if (const size_t comma = detail::findChar(s, ','); comma != std::string::npos) {
    const size_t chars = detail::isAscii(std::string_view(s).substr(0, comma))
                             ? comma
                             : text::graphemeCount(std::string_view(s).substr(0, comma));
    if (chars <= 4) s.erase(0, comma + 1);
  }
  std::vector<std::string> tokens;
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t e = i;
    while (e < s.size() && s[e] != ' ' && s[e] != '\t') ++e;
    if (e > i) tokens.emplace_back(s.substr(i, e - i));
    i = e;
  }
  if (tokens.empty()) return std::nullopt;
  // A three-digit year is an obsolete form counted from 1900 ("124" is 2024).
  if (tokens.size() >= 3 && tokens[2].size() == 3 && countDigits(tokens[2]) == 3)
    tokens[2] = std::to_string(1900 + std::stoi(tokens[2]));
  Shared& sh = shared();
  std::string& last = tokens.back();
  if (auto it = sh.zones.find(detail::upper(last)); it != sh.zones.end()) {
    last = it->second;
  } else if (isSingleLetter(last)) {
    last = "+0000";
  }
  std::string joined;
  for (const auto& t : tokens) {
    if (!joined.empty()) joined.push_back(' ');
    joined += t;
  }
  // A two-digit year is read by the "yy" patterns only: a four-letter year pattern would take
  // "24" literally as the year 24.
  const bool shortYear = tokens.size() >= 3 && countDigits(tokens[2]) <= 2;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(joined);
  std::lock_guard guard(sh.lock);
  for (size_t i = 0; i < sh.parsers.size(); ++i) {
    const bool longYearPattern = i != 2 && i != 3;
    if (shortYear && longYearPattern) continue;
    if (auto d = readWhole(sh.parsers[i].get(), text)) return d;
  }
  return std::nullopt;
}

std::string MailDate::format(Date date) {
  Shared& sh = shared();
  std::lock_guard guard(sh.lock);
  if (sh.writer == nullptr) return {};
  sh.writer->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  return write(sh.writer.get(), date);
}

std::string MailDate::format(Date date, std::string_view zoneId) {
  Shared& sh = shared();
  std::lock_guard guard(sh.lock);
  if (sh.writer == nullptr) return {};
  sh.writer->adoptTimeZone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(std::string(zoneId))));
  return write(sh.writer.get(), date);
}

std::string MailDate::imapSearchDate(Date date) {
  Shared& sh = shared();
  std::lock_guard guard(sh.lock);
  return write(sh.imapSearch.get(), date);
}

std::optional<Date> MailDate::parseIMAPInternal(std::string_view input) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(std::string(detail::trimSpaces(input)));
  Shared& sh = shared();
  std::lock_guard guard(sh.lock);
  return readWhole(sh.imapInternal.get(), text);
}

}  // namespace norl::mime
