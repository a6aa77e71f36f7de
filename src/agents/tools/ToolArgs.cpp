/*
 * Turns the raw JSON arguments of a tool call into checked values and refuses a bad one with a
 * ToolError saying what is wrong. The readers build on each other: present treats null as missing,
 * optString checks the type, string demands a value, text limits its length, and line and title
 * forbid certain characters. Dates are tried as full internet dates first and as local times
 * after. Attachment paths are resolved to the real file before they are judged, and only the
 * user's own files in two folders under the data folder pass.
 */
#include "agents/tools/ToolArgs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "core/util/HeldFiles.h"
#include "core/util/Text.h"

namespace norl {
namespace {

std::string withKey(std::string_view key, std::string_view tail) {
  std::string out(key);
  out += tail;
  return out;
}

bool isBlank(std::string_view s) {
  // Unicode spaces and line breaks count as blank too.
  for (char32_t c : text::scalars(s)) {
    // U+0085, tabs and line breaks are control characters, outside the Z categories, so they are
    // named one by one. An empty text has no scalar to fail on and counts as blank.
    const std::string_view cat = text::generalCategory(c);
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
          cat == "Zs" || cat == "Zl" || cat == "Zp"))
      return false;
  }
  return true;
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads exactly n digits at s[p].
bool digits(std::string_view s, size_t& p, size_t n, int& out) {
  // p and out change only when all n digits are there, so a failed read leaves the position where
  // it was.
  if (p + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[p + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  p += n;
  out = v;
  return true;
}

// Steps past c only when it is there, which lets callers chain alternatives such as 'T' or 't'.
bool expect(std::string_view s, size_t& p, char c) {
  if (p < s.size() && s[p] == c) {
    ++p;
    return true;
  }
  return false;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year, and January and
  // February belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division rounds toward zero, so a negative year is
  // shifted first: -1 lands in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Adding -3 to the unsigned month wraps round to the right value. For 2026-11-30 the month
  // counts as 8, and doy is 245 + 29 = 274.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count for 1970-01-01 on this scale. For 2026-11-30, doe is 9490 + 6 + 274 =
  // 9770, and 5 * 146097 + 9770 - 719468 = 20787.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  // The month is checked before daysInMonth uses it as an index. digits yields no negative number,
  // so the time fields need only an upper bound. A leap second written as 60 is refused.
  bool valid() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour <= 23 &&
           minute <= 59 && second <= 59;
  }
};

// yyyy-MM-dd at p.
bool readDay(std::string_view s, size_t& p, Fields& f) {
  return digits(s, p, 4, f.year) && expect(s, p, '-') && digits(s, p, 2, f.month) &&
         expect(s, p, '-') && digits(s, p, 2, f.day);
}

// Takes a date and time with seconds and a zone. With fraction set, a fraction must be there;
// without it, none may be.
std::optional<Date> internetDateTime(std::string_view s, bool fraction) {
  Fields f;
  size_t p = 0;
  if (!readDay(s, p, f) || !(expect(s, p, 'T') || expect(s, p, 't'))) return std::nullopt;
  if (!(digits(s, p, 2, f.hour) && expect(s, p, ':') && digits(s, p, 2, f.minute) &&
        expect(s, p, ':') && digits(s, p, 2, f.second)))
    return std::nullopt;
  double frac = 0;
  if (fraction) {
    if (!expect(s, p, '.')) return std::nullopt;
    const size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    if (p == start) return std::nullopt;
    double scale = 0.1;
    // Digits past the ninth are accepted but add nothing; .25 gives 2 * 0.1 + 5 * 0.01.
    for (size_t i = start; i < p && i < start + 9; ++i, scale /= 10) frac += (s[i] - '0') * scale;
  }
  int offset = 0;
  if (expect(s, p, 'Z') || expect(s, p, 'z')) {
    offset = 0;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!(digits(s, p, 2, oh) && expect(s, p, ':') && digits(s, p, 2, om)) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, and the ranges are checked before daysFromCivil, which assumes a
  // real date.
  if (p != s.size() || !f.valid()) return std::nullopt;
  // The offset is subtracted to reach UTC: 2026-11-30T10:00:00+01:00 is 20787 * 86400 + 36000 -
  // 3600 = 1796029200.
  const int64_t secs =
      daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
      f.hour * 3600 + f.minute * 60 + f.second - offset;
  return dateFromSeconds(static_cast<double>(secs) + frac);
}

// The local-time patterns, tried in order; the whole text must match.
std::optional<Date> localPattern(std::string_view s) {
  struct Pattern {
    char sep;  // between day and time; 0 for a day alone
    bool seconds;
  };
  static constexpr Pattern kPatterns[] = {{'T', true}, {'T', false}, {' ', false}, {0, false}};
  for (const Pattern& pat : kPatterns) {
    Fields f;
    size_t p = 0;
    // Each pattern starts with the day, so a failure here fails them all.
    if (!readDay(s, p, f)) return std::nullopt;
    if (pat.sep) {
      if (!(expect(s, p, pat.sep) && digits(s, p, 2, f.hour) && expect(s, p, ':') &&
            digits(s, p, 2, f.minute)))
        continue;
      if (pat.seconds && !(expect(s, p, ':') && digits(s, p, 2, f.second))) continue;
    }
    // 2026-11-30T10:00 lacks the seconds of the first pattern and matches the second; 2026-11-30
    // alone gets to the last and means local midnight.
    if (p != s.size() || !f.valid()) continue;
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    // A negative value makes mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    const time_t t = std::mktime(&tm);
    // -1 is mktime's failure but also the second before the epoch, which falls in 1969 or 1970
    // depending on the zone, so in those years it is taken as a date.
    if (t == static_cast<time_t>(-1) && !(f.year == 1969 || f.year == 1970)) return std::nullopt;
    return dateFromSeconds(static_cast<double>(t));
  }
  return std::nullopt;
}

// Being noreturn, it can end a function that returns a value.
[[noreturn]] void refuse(std::string message) {
  throw ToolError(message);
}

// Unicode scalars, counted without decoding (every byte but a continuation byte starts one).
size_t scalarCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

void refuseLongText(std::string_view key, std::string_view value, size_t maxCharacters) {
  // A text has no more scalars than bytes, so one within the limit in bytes needs no count. With a
  // limit of 3, two letters of two bytes each are 4 bytes but pass as 2 characters.
  if (value.size() > maxCharacters && scalarCount(value) > maxCharacters)
    refuse(withKey(key, " is too long: at most " + std::to_string(maxCharacters) + " characters"));
}

void refuseControlCharacters(std::string_view key, std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    // Tabs and line breaks lie below 0x20 and are refused too. 0xC2 also leads ordinary characters
    // such as U+00A0 (0xC2 0xA0), so there the next byte decides.
    const auto c = static_cast<unsigned char>(value[i]);
    // C0 controls and DEL, and the C1 controls U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F).
    const bool c1 = c == 0xc2 && i + 1 < value.size() &&
                    static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(value[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1) refuse(withKey(key, " must not hold control characters"));
  }
}

// Unlike refuseControlCharacters, this lets tabs and line breaks through, so a title may hold them
// and a line may not.
void refuseHiddenCharacters(std::string_view key, std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    refuse(withKey(key, " must not hold control characters"));
  // Both refused ranges are three bytes long and start with 0xE2, so the search jumps between
  // those bytes and stops when fewer than two follow.
  for (size_t i = value.find('\xe2'); i != std::string_view::npos && i + 2 < value.size();
       i = value.find('\xe2', i + 1)) {
    const auto b1 = static_cast<unsigned char>(value[i + 1]);
    const auto b2 = static_cast<unsigned char>(value[i + 2]);
    // U+202A..U+202E are E2 80 AA..AE; U+2066..U+2069 are E2 81 A6..A9.
    if ((b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9))
      refuse(withKey(key, " must not hold direction override characters"));
  }
}

const JSONValue* ToolArgs::present(std::string_view key) const {
  auto it = raw.find(key);
  if (it == raw.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// An empty string is returned as given, not as missing: saveEvent relies on the difference to
// clear a field.
std::optional<std::string> ToolArgs::optString(std::string_view key) const {
  const JSONValue* v = present(key);
  if (!v) return std::nullopt;
  if (auto s = v->stringValue()) return s;
  refuse(withKey(key, " must be a string"));
}

std::string ToolArgs::string(std::string_view key) const {
  auto s = optString(key);
  if (!s || isBlank(*s)) refuse(withKey(key, " is required"));
  return *s;
}

std::optional<int64_t> ToolArgs::optInt(std::string_view key) const {
  const JSONValue* v = present(key);
  if (!v) return std::nullopt;
  if (auto i = v->intValue()) return i;
  if (auto s = v->stringValue()) {
    std::string_view t = *s;
    bool negative = false;
    // from_chars takes no leading plus, so the sign is removed here and only a minus is put back.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    bool allDigits = !t.empty();
    for (char c : t) allDigits = allDigits && c >= '0' && c <= '9';
    if (allDigits) {
      // Read with the sign so INT64_MIN fits.
      const std::string signedText = (negative ? "-" : "") + std::string(t);
      int64_t out = 0;
      auto [ptr, ec] =
          std::from_chars(signedText.data(), signedText.data() + signedText.size(), out);
      // A number that does not fit 64 bits fails this test and falls through to the refusal.
      if (ec == std::errc() && ptr == signedText.data() + signedText.size()) return out;
    }
  }
  refuse(withKey(key, " must be an integer"));
}

std::optional<bool> ToolArgs::optBool(std::string_view key) const {
  const JSONValue* v = present(key);
  if (!v) return std::nullopt;
  if (auto b = v->boolValue()) return b;
  if (auto s = v->stringValue()) {
    const std::string lower = text::toLower(*s);
    if (lower == "true") return true;
    if (lower == "false") return false;
  }
  refuse(withKey(key, " must be true or false"));
}

// A lone string counts as a list of one, and a missing argument as an empty list.
std::vector<std::string> ToolArgs::stringArray(std::string_view key) const {
  const JSONValue* v = present(key);
  if (!v) return {};
  if (auto s = v->stringValue()) return {*s};
  if (const auto* a = v->arrayValue()) {
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto s = e.stringValue();
      if (!s) refuse(withKey(key, " must be a list of strings"));
      out.push_back(std::move(*s));
    }
    return out;
  }
  refuse(withKey(key, " must be a list of strings"));
}

// An empty text counts as missing, so date reports it as required rather than as badly written.
std::optional<Date> ToolArgs::optDate(std::string_view key) const {
  auto s = optString(key);
  if (!s || s->empty()) return std::nullopt;
  if (auto d = ISODate::parse(*s)) return d;
  refuse(withKey(key, " must be an ISO 8601 date, like 2026-11-30T10:00:00+01:00"));
}

Date ToolArgs::date(std::string_view key) const {
  if (auto d = optDate(key)) return *d;
  refuse(withKey(key, " is required"));
}

// Only the length is checked; line breaks and other control characters pass.
std::optional<std::string> ToolArgs::optText(std::string_view key, size_t maxCharacters) const {
  auto s = optString(key);
  if (s) refuseLongText(key, *s, maxCharacters);
  return s;
}

std::string ToolArgs::text(std::string_view key, size_t maxCharacters) const {
  std::string s = string(key);
  refuseLongText(key, s, maxCharacters);
  return s;
}

std::optional<std::string> ToolArgs::optLine(std::string_view key, size_t maxCharacters) const {
  auto s = optText(key, maxCharacters);
  if (s) {
    refuseControlCharacters(key, *s);
    refuseHiddenCharacters(key, *s);
  }
  return s;
}

std::string ToolArgs::line(std::string_view key, size_t maxCharacters) const {
  std::string s = text(key, maxCharacters);
  refuseControlCharacters(key, s);
  refuseHiddenCharacters(key, s);
  return s;
}

std::optional<std::string> ToolArgs::optTitle(std::string_view key, size_t maxCharacters) const {
  auto s = optText(key, maxCharacters);
  if (s) refuseHiddenCharacters(key, *s);
  return s;
}

std::string ToolArgs::title(std::string_view key, size_t maxCharacters) const {
  std::string s = text(key, maxCharacters);
  refuseHiddenCharacters(key, s);
  return s;
}

// The limit applies to each entry, and one bad entry refuses the whole list.
std::vector<std::string> ToolArgs::lineArray(std::string_view key, size_t maxCharacters) const {
  std::vector<std::string> list = stringArray(key);
  for (const std::string& s : list) {
    refuseLongText(key, s, maxCharacters);
    refuseControlCharacters(key, s);
    refuseHiddenCharacters(key, s);
  }
  return list;
}

// A text without a zone is read in the computer's local time. A zone is accepted only together
// with seconds, as the local patterns leave no room for one.
std::optional<Date> ISODate::parse(std::string_view text) {
  const std::string_view s = trimSpaceTab(text);
  if (auto d = internetDateTime(s, false)) return d;
  if (auto d = internetDateTime(s, true)) return d;
  return localPattern(s);
}

Person parsePerson(std::string_view text) {
  const std::string_view t = trimSpaceTab(text);
  // The last brackets count, so a name may hold a '<' itself. When the address between them is
  // bad, the text is refused without being tried as a bare address.
  const size_t lt = t.rfind('<');
  const size_t gt = t.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
    const std::string_view address = trimSpaceTab(t.substr(lt + 1, gt - lt - 1));
    std::string_view name = t.substr(0, lt);
    while (!name.empty() && (name.front() == ' ' || name.front() == '"')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '"')) name.remove_suffix(1);
    if (EmailAddress::isValid(address)) return Person(std::string(name), address);
  } else if (EmailAddress::isValid(t)) {
    return Person("", t);
  }
  refuse(std::string(text) + " is not an email address");
}

std::string personText(const Person& person) {
  if (person.name.empty()) return person.email;
  return person.name + " <" + person.email + ">";
}

std::string checkAttachmentPath(std::string_view path, const std::filesystem::path& home,
                                const std::filesystem::path& dataFolder) {
  const std::string given(path);
  // The file system reads a path only up to a NUL: what is checked must be what is stored.
  refuseControlCharacters("attachment_paths", path);
  if (path.empty() || (path.front() != '/' && path.front() != '~'))
    refuse("Attachment paths must be absolute: " + given);
  std::string expanded = given;
  if (path.front() == '~') {
    // Only the owner's own home: "~other/..." names another user's files.
    if (path.size() > 1 && path[1] != '/') refuse("No file at " + given);
    // "~/a" becomes the home folder followed by "/a"; a lone "~" becomes the folder itself and is
    // refused below as no regular file.
    expanded = home.string() + given.substr(1);
  }
  char resolvedBuf[PATH_MAX];
  // realpath follows links and fails on a missing file, so the checks below judge where the path
  // really leads, not the name it was given.
  if (!::realpath(expanded.c_str(), resolvedBuf)) refuse("No file at " + given);
  const std::string resolved(resolvedBuf);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) refuse("No file at " + given);
  // A link in a hand-off folder may lead to the database, its log or its shared memory.
  if (heldFiles::isHeld(st)) refuse("Norl does not attach files of its own store: " + given);

  // The closing slash keeps a prefix test to whole folder names: /data/ does not match /database.
  // A folder that cannot be resolved gives an empty text, which the tests below rule out.
  auto rootOf = [](const std::filesystem::path& p) -> std::string {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return {};
    std::string r(buf);
    if (r.empty() || r.back() != '/') r += '/';
    return r;
  };
  const std::string dataRoot = rootOf(dataFolder);
  const bool inData = !dataRoot.empty() && dataRoot != "/" &&
                      (resolved.starts_with(dataRoot + "handoff/") ||
                       resolved.starts_with(dataRoot + "attachments/"));
  // The data folder itself may lie under a dot folder (~/.local/share); only what is inside counts.
  const std::string_view checked =
      inData ? std::string_view(resolved).substr(dataRoot.size()) : std::string_view(resolved);
  // Looks at the first character of each part between slashes: handoff/.x/a is refused at its
  // second part. A full path starts with a slash, and end > i skips the empty part before it.
  for (size_t i = 0; i < checked.size();) {
    const size_t j = checked.find('/', i);
    const size_t end = j == std::string_view::npos ? checked.size() : j;
    if (end > i && checked[i] == '.') refuse("Norl does not attach hidden files: " + given);
    i = end + 1;
  }
  if (static_cast<uintmax_t>(st.st_size) > kMaxAttachmentBytes)
    refuse(given + " is larger than 25 MB");
  const bool mine = st.st_uid == ::getuid();
  // The only way to succeed. The resolved path is returned, so the draft stores one whose links
  // were already followed.
  if (inData && mine) return resolved;

  // Everything else is refused; the more specific sentences say why where one applies.
  const std::string homeRoot = rootOf(home);
  if (!homeRoot.empty() && (resolved.starts_with(homeRoot + "Documents/") ||
                            resolved.starts_with(homeRoot + "Desktop/")))
    refuse("Norl does not let agents attach files from ~/Documents or ~/Desktop: " + given +
           ". Leave it to the owner.");
  for (const char* system :
       {"/etc/", "/proc/", "/sys/", "/dev/", "/var/", "/run/", "/usr/", "/boot/"})
    if (resolved.starts_with(system)) refuse("Norl does not attach system files: " + given);
  // Comes after the system folders, so another user's file there gets the more specific sentence.
  if (!mine) refuse("Norl does not attach files of other users: " + given);
  refuse("Norl only attaches files from its attachment cache or a hand-off folder: " + given +
         ". Leave it to the owner.");
}

}  // namespace norl
