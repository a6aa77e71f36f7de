#include "providers/mime/MailDate.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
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
  }
};

// Zone names as offsets. Apart from the formatters: the usual form needs no formatter at all.
const std::map<std::string, std::string, std::less<>>& zoneNames() {
  static const std::map<std::string, std::string, std::less<>> zones = {
      {"UT", "+0000"},  {"UTC", "+0000"}, {"GMT", "+0000"}, {"Z", "+0000"},    {"EST", "-0500"},
      {"EDT", "-0400"}, {"CST", "-0600"}, {"CDT", "-0500"}, {"MST", "-0700"},  {"MDT", "-0600"},
      {"PST", "-0800"}, {"PDT", "-0700"}, {"CET", "+0100"}, {"CEST", "+0200"}, {"BST", "+0100"}};
  return zones;
}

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
  if (tok.empty()) return false;
  // Plain ASCII needs no grapheme rules: one letter or not (a zone offset usually).
  if (detail::isAscii(tok))
    return tok.size() == 1 &&
           ((tok[0] >= 'A' && tok[0] <= 'Z') || (tok[0] >= 'a' && tok[0] <= 'z'));
  if (text::graphemeCount(tok) != 1) return false;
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

// The value of the digits s[from, from + n), or -1 when one of them is not an ASCII digit.
int digitsAt(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to the day of the proleptic Gregorian calendar (month 1-12).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The proleptic Gregorian day (month 1-12) of a count of days from 1970-01-01.
struct CivilDay {
  int64_t year;
  int month;
  int day;
};
CivilDay civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The usual form, "2 Jan 2024 09:05:00 +0100" (weekday, comments and zone names already dealt
// with), read without ICU: almost every message is dated so, and the patterns cost far more. The
// first pattern that reads such a text gives the same date. Anything else (another form, a value
// out of range, a year before 1900, a month name in another case) is left to the patterns.
std::optional<Date> readUsual(const std::vector<std::string>& tokens) {
  if (tokens.size() != 5) return std::nullopt;
  const std::string_view day = tokens[0], month = tokens[1], year = tokens[2], time = tokens[3],
                         zone = tokens[4];
  if (day.empty() || day.size() > 2 || month.size() != 3 || year.size() != 4 ||
      (time.size() != 8 && time.size() != 5) || zone.size() != 5)
    return std::nullopt;
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const size_t at = kMonths.find(month);
  if (at == std::string_view::npos || at % 3 != 0) return std::nullopt;
  const int m = static_cast<int>(at / 3) + 1;
  const int d = digitsAt(day, 0, day.size());
  const int y = digitsAt(year, 0, 4);
  if (d < 1 || y < 1900) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  if (time[2] != ':' || (time.size() == 8 && time[5] != ':')) return std::nullopt;
  const int hh = digitsAt(time, 0, 2);
  const int mm = digitsAt(time, 3, 2);
  const int ss = time.size() == 8 ? digitsAt(time, 6, 2) : 0;
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59) return std::nullopt;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  const int zh = digitsAt(zone, 1, 2);
  const int zm = digitsAt(zone, 3, 2);
  if (zh < 0 || zh > 14 || zm < 0 || zm > 59) return std::nullopt;
  const int64_t offset = (zone[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  const int64_t seconds = daysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return dateFromSeconds(static_cast<double>(seconds));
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
  std::string& last = tokens.back();
  if (auto it = zoneNames().find(detail::upper(last)); it != zoneNames().end()) {
    last = it->second;
  } else if (isSingleLetter(last)) {
    last = "+0000";
  }
  if (auto d = readUsual(tokens)) return d;
  std::string joined;
  for (const auto& t : tokens) {
    if (!joined.empty()) joined.push_back(' ');
    joined += t;
  }
  // A two-digit year is read by the "yy" patterns only: a four-letter year pattern would take
  // "24" literally as the year 24.
  const bool shortYear = tokens.size() >= 3 && countDigits(tokens[2]) <= 2;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(joined);
  Shared& sh = shared();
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
  // The usual years written by hand: the formatters cost a few megabytes of the locale's data
  // and tables, which a sync asking for its window would otherwise load only for this.
  const double seconds = std::floor(toSeconds(date));
  constexpr double kFrom = -2208988800.0;    // 1900-01-01T00:00:00Z
  constexpr double kUntil = 253402300800.0;  // 10000-01-01T00:00:00Z
  if (seconds >= kFrom && seconds < kUntil) {
    const auto days = static_cast<int64_t>(std::floor(seconds / 86400.0));
    const auto [y, m, d] = civilFromDays(days);
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::string out = std::to_string(d);
    out.push_back('-');
    out.append(kMonths.substr(static_cast<size_t>(m - 1) * 3, 3));
    out.push_back('-');
    out.append(std::to_string(y));
    return out;
  }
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
