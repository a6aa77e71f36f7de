/*
 * Turns text from services into dates, numbers and plain lines, and writes dates and numbers back
 * as text. The functions keep no state between calls, and input that can't be read gives an empty
 * optional or empty text instead of an exception. The date parser works on fixed character
 * positions and does its own calendar arithmetic, so the computer's locale and time zone play no
 * part in it. For display text, stripHTML hands its result to decodeEntities, and name filters
 * characters before and after truncate does the cutting.
 */
#include "sources/SourceText.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>

#include "core/util/Text.h"

namespace norl {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last, so January and February belong
  // to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted by 399 first. January of year 0 has
  // y = -1, which gives era -1 and keeps yoe in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before the month, counted from March: 0 for March, 155 / 5 = 31
  // for April, 308 / 5 = 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly count ASCII digits. The length test comes first, so callers may ask past the end.
// On false, out may hold a partial number or be untouched.
bool digits(std::string_view s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

std::optional<Date> parseInternetDate(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test must stay ahead of the direct s[4] to s[16] accesses. The shortest accepted text
  // has 20 characters: 19 for date and time, and one for "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before it indexes monthDays. Second 60 is let through for leap
  // seconds and rolls over: 23:59:60 gives the same moment as 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 ||
      day > monthDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  size_t at = 19;
  double fraction = 0;
  // Position 19 exists because at least 20 characters were required above.
  if (s[at] == '.') {
    const size_t start = ++at;
    double scale = 0.1;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      fraction += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A point needs at least one digit after it, so "10:00:00.Z" is refused.
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 10:00:00+02:00
    // has offset 7200 and becomes 08:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != s.size()) return std::nullopt;
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const double seconds =
      static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
  return dateFromSeconds(seconds);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text would match without moving start forward, and the loop would not end.
  if (from.empty()) return;
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  // Since from is not empty, start is still 0 only when nothing matched; the text then stays as it
  // is. Replacements are not searched again.
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

// Replaces every case-insensitive occurrence of an ASCII tag.
void replaceTagAnyCase(std::string& text, std::string_view tag, std::string_view to) {
  // Positions found in the lowered copy are used to cut the original, so asciiLower must keep the
  // byte length. The tag itself has to be given in lower case.
  const std::string lower = text::asciiLower(text);
  std::string out;
  size_t start = 0;
  for (size_t at = lower.find(tag); at != std::string::npos; at = lower.find(tag, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + tag.size();
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

// "\r\n" counts as two breaks with an empty line between, which does no harm in truncate because
// it skips blank lines.
bool isLineBreak(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

std::u32string_view trimBlanks(std::u32string_view s) {
  while (!s.empty() && (s.front() == U' ' || s.front() == U'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == U' ' || s.back() == U'\t')) s.remove_suffix(1);
  return s;
}

// The result points into the caller's text and must not outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Date> SourceText::date(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return parseInternetDate(*text);
}

std::string SourceText::iso(Date date) {
  // Rounding down, not toward zero, keeps dates before 1970 right: -0.5 becomes -1, which is
  // 1969-12-31T23:59:59Z.
  const auto seconds = static_cast<std::time_t>(std::floor(toSeconds(date)));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string SourceText::decimal(double value) {
  // Infinity and NaN are written as zero, because readDecimal refuses them.
  if (!std::isfinite(value)) return "0.0";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, error == std::errc() ? end : buffer);
  // Text with an exponent, such as "1e+22", gets no ".0": readDecimal would stop before it and
  // refuse the whole text.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::optional<double> SourceText::readDecimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = trimBlanks(std::string_view(*text));
  // std::from_chars does not accept a leading plus sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses trailing text such as "12abc". The finite test is needed because
  // from_chars also reads "inf" and "nan".
  if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::string SourceText::decodeEntities(std::string_view text) {
  std::string out(text);
  replaceAll(out, "&nbsp;", " ");
  replaceAll(out, "&lt;", "<");
  replaceAll(out, "&gt;", ">");
  replaceAll(out, "&quot;", "\"");
  replaceAll(out, "&#39;", "'");
  replaceAll(out, "&#x27;", "'");
  replaceAll(out, "&apos;", "'");
  replaceAll(out, "&amp;", "&");
  return out;
}

std::string SourceText::stripHTML(std::string_view text) {
  std::string s(text);
  // This runs before the loop below, which would drop these tags without a line feed. Only these
  // spellings match, in upper or lower case; "<br class=a>" just disappears.
  for (std::string_view tag :
       {"<br>", "<br/>", "<br />", "</p>", "</div>", "</li>", "</h1>", "</h2>", "</h3>"})
    replaceTagAnyCase(s, tag, "\n");
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      const size_t close = s.find('>', i + 1);
      // A "<" that is never closed is ordinary text, so the rest is kept.
      if (close == std::string::npos) {
        out.append(s, i);
        break;
      }
      // "<>" has nothing inside and stays as text.
      if (close > i + 1) {
        i = close + 1;
        continue;
      }
    }
    out += s[i++];
  }
  // Decoding comes last so that "&lt;b&gt;" ends up as the visible text "<b>" and is not taken for
  // a tag.
  return decodeEntities(out);
}

std::string SourceText::truncate(std::string_view text, size_t limit) {
  // limit - 1 below is unsigned and would wrap around at 0.
  if (limit < 1) limit = 1;
  const std::u32string all = text::scalars(text);
  std::u32string_view rest(all);
  std::u32string_view line;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !isLineBreak(rest[end])) ++end;
    const std::u32string_view piece = trimBlanks(rest.substr(0, end));
    if (!piece.empty()) {
      line = piece;
      break;
    }
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
  }
  std::u32string squeezed;
  bool inSpace = false;
  for (const char32_t c : line) {
    // White space is tested before control characters because a tab is both and should become a
    // space. Dropped characters leave inSpace alone, so a space, a NUL and a space give one space.
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) {
      if (!inSpace) squeezed += U' ';
      inSpace = true;
    } else if (u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR ||
               u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL)) {
      // NUL, terminal escapes and text that reorders the row around it are not shown.
    } else {
      squeezed += c;
      inSpace = false;
    }
  }
  const std::string result = text::fromScalars(squeezed);
  if (text::graphemeCount(result) <= limit) return result;
  // One place is reserved for the ellipsis. With limit 6, "abcd efg" is cut to "abcd ", trimmed,
  // and returned as "abcd…".
  const std::string head = text::graphemePrefix(result, limit - 1);
  return std::string(trimBlanks(std::string_view(head))) + "\u2026";
}

std::string SourceText::name(std::string_view text, size_t limit) {
  // Invisible characters go, but the joiners that shape scripts and emoji stay.
  std::u32string kept;
  for (const char32_t c : text::scalars(text))
    if (c == U'\u200C' || c == U'\u200D' ||
        !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
      kept += c;
  // Invisible characters are gone by now, so they don't use up the limit.
  std::string line = truncate(text::fromScalars(kept), limit);
  const std::u32string scalars = text::scalars(line);
  // The joiners kept above can't be seen by themselves, so a line made only of them counts as
  // empty.
  const bool seen = std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
    return !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) &&
           !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) &&
           u_charType(static_cast<UChar32>(c)) != U_FORMAT_CHAR;
  });
  if (!seen) line.clear();
  return line;
}

LooseString LooseString::from(const nlohmann::json& json) {
  if (json.is_string()) return {json.get<std::string>()};
  // This test is also true for unsigned values, which are read as uint64_t so that ids above the
  // signed range keep their digits.
  if (json.is_number_integer()) {
    return {json.is_number_unsigned() ? std::to_string(json.get<uint64_t>())
                                      : std::to_string(json.get<int64_t>())};
  }
  if (json.is_number_float()) {
    // The cast drops the fraction, so 12.9 gives "12". The upper bound is exclusive because 2^63
    // itself does not fit in int64_t.
    const double d = json.get<double>();
    // Within the 64-bit range only; 1e20 and the like give nothing.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return {std::to_string(static_cast<int64_t>(d))};
  }
  return {};
}

std::string SourceText::format(const char* pattern, Date date, const std::string& timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat formatter(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return {};
  std::unique_ptr<icu::TimeZone> zone(
      timeZone.empty() ? icu::TimeZone::createDefault()
                       : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
  formatter.setTimeZone(*zone);
  icu::UnicodeString out;
  // ICU counts time in milliseconds since 1970, hence the factor of 1000.
  formatter.format(toSeconds(date) * 1000.0, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace norl
