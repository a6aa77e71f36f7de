#include "providers/localcal/EventTimes.h"

#include <unicode/locid.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tznames.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/util/Text.h"
#include "providers/localcal/ParsedFile.h"

namespace norl::localcal::vdir {

// Local wall time of this computer to seconds since 1970.
double localToEpoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm));
}

// Wall-clock fields read as if they were UTC: the arithmetic of wall times.
double wallSeconds(const icaltimetype& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  if (!t.is_date) {
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
  }
  return static_cast<double>(timegm(&tm));
}

icaltimetype wallFromTm(const std::tm& tm, bool date) {
  icaltimetype t = icaltime_null_time();
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  if (date) {
    t.is_date = 1;
  } else {
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
  }
  return t;
}

icaltimetype wallFromSeconds(double seconds, bool date) {
  const std::time_t tt = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return wallFromTm(tm, date);
}

bool sameWall(const icaltimetype& a, const icaltimetype& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

long long dayKey(const icaltimetype& t) {
  return t.year * 10000LL + t.month * 100LL + t.day;
}

int utcOffsetAt(icaltimezone* zone, double seconds) {
  icaltimetype u = icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(seconds)), 0,
                                                 icaltimezone_get_utc_timezone());
  int dst = 0;
  return icaltimezone_get_utc_offset_of_utc_time(zone, &u, &dst);
}

// A wall time in a zone to seconds since 1970. A time the clock skips in spring is read with the
// offset before the change (02:30 becomes 03:30); a time it shows twice in autumn is the first.
double zonedEpoch(const icaltimetype& t, icaltimezone* zone) {
  const double wall = wallSeconds(t);
  const int before = utcOffsetAt(zone, wall - 2 * kDay);
  const int after = utcOffsetAt(zone, wall + 2 * kDay);
  for (const int offset : {std::max(before, after), std::min(before, after)}) {
    const double e = wall - offset;
    const icaltimetype back = icaltime_from_timet_with_zone(static_cast<time_t>(e), 0, zone);
    if (sameWall(back, t)) return e;
  }
  return wall - before;
}

namespace {

struct Coverage {
  double from;
  double to;
};

// The wall times for which a file's own definition of a zone has a rule: from its first onset to
// its last, or on without end past it when one of its rules runs on without end. A definition
// with no onset at all has a rule for nothing. Where it has none, a known zone of the same name
// reads the clock; an unknown name keeps the definition whatever the date.
Coverage coverageOf(icaltimezone* zone) {
  constexpr double kAll = 1e18;
  icalcomponent* definition = icaltimezone_get_component(zone);
  if (!definition) return {-kAll, kAll};
  std::optional<double> first, last;
  bool endless = false;
  auto onset = [&](const icaltimetype& t) {
    if (icaltime_is_null_time(t)) return;
    const double w = wallSeconds(t);
    first = first ? std::min(*first, w) : w;
    last = last ? std::max(*last, w) : w;
  };
  for (icalcomponent* part = icalcomponent_get_first_component(definition, ICAL_ANY_COMPONENT);
       part; part = icalcomponent_get_next_component(definition, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(part);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    icalproperty* dtstart = icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY);
    const icaltimetype start = dtstart ? icalproperty_get_dtstart(dtstart) : icaltime_null_time();
    onset(start);
    for (icalproperty* p = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
      onset(icaltime_is_null_time(rd.time) ? rd.period.start : rd.time);
    }
    for (icalproperty* p = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
      const icalrecurrencetype rule = icalproperty_get_rrule(p);
      if (!icaltime_is_null_time(rule.until)) {
        onset(rule.until);
      } else if (rule.count > 0 && !icaltime_is_null_time(start)) {
        icaltimetype end = start;
        end.year += rule.count;  // zone rules repeat yearly
        onset(end);
      } else if (!icaltime_is_null_time(start)) {
        endless = true;
      }
    }
  }
  if (!first) return {kAll, -kAll};
  return {*first, endless ? kAll : *last};
}

// One zone per name and definition for the whole process, in place of each file's own copy:
// libical works out a zone's changes from 1970 on the first time it reads a time in it, and a
// folder of thousands of files that define the same zone would pay that once per file. Past
// kMostShared distinct definitions, files keep their own.
icaltimezone* sharedZone(icaltimezone* own, const char* tzid) {
  constexpr size_t kMostShared = 512;
  icalcomponent* definition = icaltimezone_get_component(own);
  if (!definition) return own;
  char* text = icalcomponent_as_ical_string_r(definition);
  if (!text) return own;
  std::string key = std::string(tzid) + '\n' + text;
  std::free(text);
  static std::mutex mutex;
  static auto* zones = new std::unordered_map<std::string, icaltimezone*>();  // never freed
  std::lock_guard lock(mutex);
  if (const auto it = zones->find(key); it != zones->end()) return it->second;
  if (zones->size() >= kMostShared) return own;
  icaltimezone* zone = icaltimezone_new();
  if (!zone) return own;
  if (!icaltimezone_set_component(zone, icalcomponent_new_clone(definition))) {
    icaltimezone_free(zone, 1);
    return own;
  }
  zones->emplace(std::move(key), zone);
  return zone;
}

// The offset of a display name's "(UTC+01:00)" or "(UTC)" (older lists: "GMT"), in minutes, and
// the places after it; none for another name.
std::optional<std::pair<int, std::string_view>> displayOffset(std::string_view name) {
  if (name.size() < 5 || name[0] != '(' ||
      !(text::iequalsAscii(name.substr(1, 3), "utc") ||
        text::iequalsAscii(name.substr(1, 3), "gmt")))
    return std::nullopt;
  size_t at = 4;
  int minutes = 0;
  if (at < name.size() && (name[at] == '+' || name[at] == '-')) {
    const int sign = name[at] == '-' ? -1 : 1;
    ++at;
    int hours = 0, mins = 0, digits = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && digits < 2) {
      hours = hours * 10 + (name[at++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (at < name.size() && name[at] == ':') {
      ++at;
      for (int i = 0; i < 2 && at < name.size() && name[at] >= '0' && name[at] <= '9'; ++i)
        mins = mins * 10 + (name[at++] - '0');
    }
    minutes = sign * (hours * 60 + mins);
  }
  if (at >= name.size() || name[at] != ')') return std::nullopt;
  return std::pair(minutes, text::trimAscii(name.substr(at + 1)));
}

// The places of Windows' zone list that are no zone's city, by the Windows zone they name.
const std::map<std::string, std::string, std::less<>>& windowsRegions() {
  static const std::map<std::string, std::string, std::less<>> regions = {
      {"coordinated universal time", "UTC"},
      {"eastern time (us & canada)", "Eastern Standard Time"},
      {"central time (us & canada)", "Central Standard Time"},
      {"mountain time (us & canada)", "Mountain Standard Time"},
      {"pacific time (us & canada)", "Pacific Standard Time"},
      {"atlantic time (canada)", "Atlantic Standard Time"},
      {"alaska", "Alaskan Standard Time"},
      {"hawaii", "Hawaiian Standard Time"},
      {"arizona", "US Mountain Standard Time"},
      {"indiana (east)", "US Eastern Standard Time"},
      {"saskatchewan", "Canada Central Standard Time"},
      {"newfoundland", "Newfoundland Standard Time"},
      {"central america", "Central America Standard Time"},
      {"brasilia", "E. South America Standard Time"},
      {"greenland", "Greenland Standard Time"},
      {"mid-atlantic", "UTC-02"},
      {"coordinated universal time-02", "UTC-02"},
      {"coordinated universal time-08", "UTC-08"},
      {"coordinated universal time-09", "UTC-09"},
      {"coordinated universal time-11", "UTC-11"},
      {"coordinated universal time+12", "UTC+12"},
      {"coordinated universal time+13", "UTC+13"},
      {"international date line west", "Dateline Standard Time"},
      {"baja california", "Pacific Standard Time (Mexico)"},
      {"cabo verde is.", "Cape Verde Standard Time"},
      {"sri jayawardenepura", "Sri Lanka Standard Time"},
      {"samoa", "Samoa Standard Time"},
      {"easter island", "Easter Island Standard Time"},
      {"marquesas islands", "Marquesas Standard Time"},
      {"solomon is.", "Central Pacific Standard Time"},
  };
  return regions;
}

// Each zone's city in English, in ASCII lower case, to the zones of that city.
const std::multimap<std::string, std::string>& zoneCities() {
  static const std::multimap<std::string, std::string> cities = [] {
    std::multimap<std::string, std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZoneNames> names(
        icu::TimeZoneNames::createInstance(icu::Locale::getEnglish(), status));
    std::unique_ptr<icu::StringEnumeration> ids(icu::TimeZone::createTimeZoneIDEnumeration(
        UCAL_ZONE_TYPE_CANONICAL_LOCATION, nullptr, nullptr, status));
    if (U_FAILURE(status) || !names || !ids) return out;
    while (const icu::UnicodeString* id = ids->snext(status)) {
      if (U_FAILURE(status)) break;
      icu::UnicodeString city;
      names->getExemplarLocationName(*id, city);
      std::string cityText, idText;
      city.toUTF8String(cityText);
      id->toUTF8String(idText);
      if (!cityText.empty()) out.emplace(text::asciiLower(cityText), idText);
    }
    return out;
  }();
  return cities;
}

std::string locationOfWindowsId(const std::string& windows) {
  icu::UnicodeString location;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(windows), nullptr, location,
                                   status);
  std::string out;
  if (U_SUCCESS(status)) location.toUTF8String(out);
  return out;
}

// The location Outlook means by a name of its own: "tzone://Microsoft/Utc" (a Windows zone id
// after its prefix), or a display name of Windows' zone list, "(UTC+01:00) Amsterdam, Berlin,
// Bern, Rome, Stockholm, Vienna": the Windows zone of the first place listed that is a zone's city
// at that offset, or that names a region. Empty for any other name.
std::string outlookLocation(std::string_view tzid) {
  constexpr std::string_view kPrefix = "tzone://microsoft/";
  if (tzid.size() > kPrefix.size() && text::iequalsAscii(tzid.substr(0, kPrefix.size()), kPrefix)) {
    const std::string rest(tzid.substr(kPrefix.size()));
    return locationOfWindowsId(text::iequalsAscii(rest, "utc") ? "UTC" : rest);
  }
  const auto display = displayOffset(tzid);
  if (!display) return {};
  const auto& [minutes, places] = *display;
  const auto& regions = windowsRegions();
  if (const auto it = regions.find(text::asciiLower(places)); it != regions.end())
    return locationOfWindowsId(it->second);
  const auto& cities = zoneCities();
  for (size_t at = 0; at <= places.size();) {
    const size_t comma = std::min(places.find(',', at), places.size());
    std::string_view place = text::trimAscii(places.substr(at, comma - at));
    at = comma + 1;
    const std::string key = text::asciiLower(place);
    if (const auto it = regions.find(key); it != regions.end())
      return locationOfWindowsId(it->second);
    // "Yangon (Rangoon)": the place before its other name.
    if (const size_t paren = place.find(" ("); paren != std::string_view::npos)
      place = place.substr(0, paren);
    const auto [first, last] = cities.equal_range(text::asciiLower(place));
    for (auto it = first; it != last; ++it) {
      std::unique_ptr<icu::TimeZone> zone(
          icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(it->second)));
      if (!zone || zone->getRawOffset() != minutes * 60000) continue;
      // The zone Windows reads the name by (Amsterdam is "W. Europe Standard Time", read as
      // Berlin), so every name of one Windows zone reads the same clock.
      icu::UnicodeString windows;
      UErrorCode status = U_ZERO_ERROR;
      icu::TimeZone::getWindowsID(icu::UnicodeString::fromUTF8(it->second), windows, status);
      std::string windowsText;
      if (U_SUCCESS(status)) windows.toUTF8String(windowsText);
      const std::string location = windowsText.empty() ? "" : locationOfWindowsId(windowsText);
      return location.empty() ? it->second : location;
    }
  }
  return {};
}

// The zone a name stands for: a location ("Europe/Berlin"), libical's own TZID, a Windows zone
// name ("Eastern Standard Time", as Exchange writes without a VTIMEZONE) through CLDR's table of
// them, or a name of Outlook's own.
icaltimezone* knownZone(const char* tzid) {
  icaltimezone* known = icaltimezone_get_builtin_timezone(tzid);
  if (!known) known = icaltimezone_get_builtin_timezone_from_tzid(tzid);
  if (known) return known;
  std::string location = locationOfWindowsId(tzid);
  if (location.empty()) {
    // Outlook's names are looked up once each.
    static std::mutex mutex;
    static auto* outlook = new std::unordered_map<std::string, std::string>();  // never freed
    std::lock_guard lock(mutex);
    auto it = outlook->find(tzid);
    if (it == outlook->end() && outlook->size() < 1024)
      it = outlook->emplace(tzid, outlookLocation(tzid)).first;
    location = it != outlook->end() ? it->second : outlookLocation(tzid);
  }
  if (location.empty()) return nullptr;
  return icaltimezone_get_builtin_timezone(location.c_str());
}

}  // namespace

icaltimezone* zoneAtWall(const ZonedTime& zt, const icaltimetype& wall) {
  if (!zt.known) return zt.zone;
  const double at = wallSeconds(wall);
  return at >= zt.coveredFrom && at <= zt.coveredTo ? zt.zone : zt.known;
}

icaltimezone* zoneAtMoment(const ZonedTime& zt, double seconds) {
  if (!zt.known) return zt.zone;
  // The wall time of the known zone tells which clock reads the moment; the two differ only
  // around the edges of the definition, where both agree on the offset in force.
  const int offset = utcOffsetAt(zt.known, seconds);
  const double wall = seconds + offset;
  return wall >= zt.coveredFrom && wall <= zt.coveredTo ? zt.zone : zt.known;
}

void attachZone(ZonedTime& zt, icalcomponent* calendar, icalproperty* prop) {
  zt.zone = nullptr;
  zt.known = nullptr;
  icalparameter* param = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
  if (!param) return;
  const char* tzid = icalparameter_get_tzid(param);
  if (!tzid || !*tzid) return;
  icaltimezone* own = calendar ? icalcomponent_get_timezone(calendar, tzid) : nullptr;
  if (own) own = sharedZone(own, tzid);
  icaltimezone* known = knownZone(tzid);
  zt.zone = own ? own : known;
  if (!own || !known) return;
  const Coverage covered = coverageOf(own);
  if (covered.from <= -1e17 && covered.to >= 1e17) return;
  zt.known = known;
  zt.coveredFrom = covered.from;
  zt.coveredTo = covered.to;
}

icaltimezone* resolveZone(icalcomponent* calendar, icalproperty* prop, const icaltimetype& value) {
  ZonedTime zt{value, nullptr};
  attachZone(zt, calendar, prop);
  return zoneAtWall(zt, value);
}

double epochOf(const ZonedTime& zt) {
  const icaltimetype& t = zt.time;
  if (icaltime_is_date(t)) return localToEpoch(t.year, t.month, t.day, 0, 0, 0);
  if (icaltime_is_utc(t)) return wallSeconds(t);
  if (zt.zone) return zonedEpoch(t, zoneAtWall(zt, t));
  return localToEpoch(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The wall time (or date) at `seconds` on the clock a time is read by: its zone, UTC, or this
// computer's.
icaltimetype wallAt(double seconds, const ZonedTime& like) {
  const bool date = icaltime_is_date(like.time);
  if (!date && icaltime_is_utc(like.time)) return wallFromSeconds(seconds, false);
  if (!date && like.zone) {
    icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(std::llround(seconds)), 0,
                                                   zoneAtMoment(like, seconds));
    t.zone = nullptr;
    return t;
  }
  const std::time_t tt = static_cast<std::time_t>(std::llround(seconds));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return wallFromTm(tm, date);
}

// A wall time (or date) on the clock `like` is read by, to seconds since 1970.
double placeWall(icaltimetype wall, const ZonedTime& like) {
  wall.zone = like.time.zone;
  ZonedTime zt = like;
  zt.time = wall;
  return epochOf(zt);
}

ZonedTime zonedValue(icalcomponent* calendar, icalproperty* prop, icaltimetype value) {
  ZonedTime zt{value, nullptr};
  if (!icaltime_is_utc(value) && !icaltime_is_date(value)) attachZone(zt, calendar, prop);
  icaltimezone* at = zt.zone ? zoneAtWall(zt, value) : nullptr;
  zt.time.zone = at ? at : value.zone;
  return zt;
}

std::optional<ZonedTime> propertyTime(icalcomponent* calendar, icalcomponent* event,
                                      icalproperty_kind kind) {
  icalproperty* prop = icalcomponent_get_first_property(event, kind);
  if (!prop) return std::nullopt;
  icalvalue* value = icalproperty_get_value(prop);
  if (!value) return std::nullopt;
  const icaltimetype t = icalvalue_get_datetime(value);
  if (icaltime_is_null_time(t)) return std::nullopt;
  return zonedValue(calendar, prop, t);
}

namespace {

// Longer than any length other readers take, or ending past year 9999, where their dates end:
// libical would make it an event over every later day. It is read as no length at all.
bool tooLong(const icaldurationtype& d, double startEpoch) {
  constexpr double kYear10000 = 253402300800.0;  // 10000-01-01T00:00:00Z
  const double days =
      d.weeks * 7.0 + d.days + (d.hours * 3600.0 + d.minutes * 60.0 + d.seconds) / kDay;
  return days > static_cast<double>(kLongestDurationDays) ||
         (!d.is_neg && startEpoch + days * kDay >= kYear10000);
}

}  // namespace

std::optional<Span> spanOf(icalcomponent* calendar, icalcomponent* event) {
  auto start = propertyTime(calendar, event, ICAL_DTSTART_PROPERTY);
  if (!start) return std::nullopt;
  Span span;
  span.start = *start;
  span.startEpoch = epochOf(*start);
  span.allDay = icaltime_is_date(start->time);
  if (auto end = propertyTime(calendar, event, ICAL_DTEND_PROPERTY)) {
    if (span.allDay) {
      span.days = static_cast<int>(
          std::lround((epochOf(ZonedTime{end->time, nullptr}) - span.startEpoch) / kDay));
      if (!icaltime_is_date(end->time)) span.days = std::max(1, span.days);
    } else {
      span.seconds = epochOf(*end) - span.startEpoch;
    }
  } else if (icalproperty* dur = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY);
             dur && !tooLong(icalproperty_get_duration(dur), span.startEpoch)) {
    const icaldurationtype d = icalproperty_get_duration(dur);
    if (span.allDay) {
      span.days = icaldurationtype_as_int(d) / 86400;
    } else if (!d.is_neg) {
      // Days and weeks are nominal: across a clock change a day ends at the same wall time.
      span.nominalDays = static_cast<int>(d.weeks * 7 + d.days);
      span.seconds = d.hours * 3600.0 + d.minutes * 60.0 + d.seconds;
    }
  } else if (span.allDay) {
    span.days = 1;
  }
  if (span.seconds < 0) span.seconds = 0;
  if (span.days < 0) span.days = 0;
  return span;
}

double dayAfter(const icaltimetype& date, int days) {
  icaltimetype t = date;
  t.day += days;
  t = icaltime_normalize(t);
  return localToEpoch(t.year, t.month, t.day, 0, 0, 0);
}

// The end of an occurrence of `span` that starts at `start`.
double endOf(const Span& span, double start) {
  if (span.allDay) {
    // From the occurrence's own date, so days stay whole across clock changes.
    return dayAfter(wallAt(start, ZonedTime{icaltime_null_date(), nullptr}), span.days);
  }
  double end = start;
  if (span.nominalDays > 0) {
    icaltimetype wall = wallAt(start, span.start);
    icaltime_adjust(&wall, span.nominalDays, 0, 0, 0);
    end = placeWall(wall, span.start);
  }
  return std::max(start, end + span.seconds);
}

// How long an occurrence of `span` may last at most (a day of the clock may last 25 hours).
double reach(const Span& span) {
  return span.seconds + (span.days + span.nominalDays) * (kDay + 3600);
}

}  // namespace norl::localcal::vdir
