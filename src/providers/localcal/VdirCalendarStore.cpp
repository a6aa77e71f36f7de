#include "providers/localcal/VdirCalendarStore.h"

#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unicode/vtzone.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/localcal/DirectoryWatcher.h"

namespace norl::localcal {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// iCalendar side: one parsed file, its series, and their occurrences.

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// One UID of a file: the master event and its changed occurrences.
struct Series {
  std::string uid;
  icalcomponent* master = nullptr;
  std::vector<icalcomponent*> overrides;
};

struct ParsedFile {
  ComponentPtr calendar;  // the VCALENDAR
  std::vector<Series> series;
};

namespace {

std::string percentEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == '%' || c == '|' || c == '/' || c < 0x20) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The file name of a new event file: the UID when it is plainly safe, else a fresh id.
std::string fileNameFor(const std::string& uid) {
  const bool safe = !uid.empty() && uid.size() <= 200 && uid[0] != '.' &&
                    std::all_of(uid.begin(), uid.end(), [](unsigned char c) {
                      return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@';
                    });
  return (safe ? uid : newId()) + ".ics";
}

std::string readFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(text::trimAscii(line));
}

// A folder name that can stand in an identifier: not hidden, not a parent step.
bool usableName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         text::asciiLower(s.substr(s.size() - suffix.size())) == text::asciiLower(suffix);
}

// ----- time conversion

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

constexpr double kDay = 86400.0;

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

icaltimezone* resolveZone(icalcomponent* calendar, icalproperty* prop) {
  icalparameter* param = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
  if (!param) return nullptr;
  const char* tzid = icalparameter_get_tzid(param);
  if (!tzid || !*tzid) return nullptr;
  icaltimezone* zone = calendar ? icalcomponent_get_timezone(calendar, tzid) : nullptr;
  if (!zone) zone = icaltimezone_get_builtin_timezone(tzid);
  if (!zone) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
  return zone;
}

// A time value with its zone attached (none: floating, or UTC when written with "Z").
struct ZonedTime {
  icaltimetype time = icaltime_null_time();
  icaltimezone* zone = nullptr;
};

double epochOf(const ZonedTime& zt) {
  const icaltimetype& t = zt.time;
  if (icaltime_is_date(t)) return localToEpoch(t.year, t.month, t.day, 0, 0, 0);
  if (icaltime_is_utc(t)) return wallSeconds(t);
  if (zt.zone) return zonedEpoch(t, zt.zone);
  return localToEpoch(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The wall time (or date) at `seconds` on the clock a time is read by: its zone, UTC, or this
// computer's.
icaltimetype wallAt(double seconds, const ZonedTime& like) {
  const bool date = icaltime_is_date(like.time);
  if (!date && icaltime_is_utc(like.time)) return wallFromSeconds(seconds, false);
  if (!date && like.zone) {
    icaltimetype t =
        icaltime_from_timet_with_zone(static_cast<time_t>(std::llround(seconds)), 0, like.zone);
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
  return epochOf(ZonedTime{wall, like.zone});
}

ZonedTime zonedValue(icalcomponent* calendar, icalproperty* prop, icaltimetype value) {
  ZonedTime zt{value, nullptr};
  if (!icaltime_is_utc(value) && !icaltime_is_date(value)) zt.zone = resolveZone(calendar, prop);
  zt.time.zone = zt.zone ? zt.zone : value.zone;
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

// The start and length of an event component.
struct Span {
  ZonedTime start;
  double startEpoch = 0;
  double seconds = 0;    // timed events: the exact length, after `nominalDays`
  int nominalDays = 0;   // timed events: days of a DURATION, each as long as the clock says
  int days = 0;          // all-day events
  bool allDay = false;
};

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
  } else if (icalproperty* dur = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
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

std::optional<std::string> textProperty(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* prop = icalcomponent_get_first_property(event, kind);
  if (!prop) return std::nullopt;
  const char* value = nullptr;
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
      value = icalproperty_get_summary(prop);
      break;
    case ICAL_LOCATION_PROPERTY:
      value = icalproperty_get_location(prop);
      break;
    case ICAL_DESCRIPTION_PROPERTY:
      value = icalproperty_get_description(prop);
      break;
    default:
      value = icalproperty_get_value_as_string(prop);
      break;
  }
  if (!value) return std::nullopt;
  return std::string(value);
}

ParticipantStatus statusOf(icalproperty* prop) {
  icalparameter* param = icalproperty_get_first_parameter(prop, ICAL_PARTSTAT_PARAMETER);
  if (!param) return ParticipantStatus::unknown;
  switch (icalparameter_get_partstat(param)) {
    case ICAL_PARTSTAT_NEEDSACTION:
      return ParticipantStatus::pending;
    case ICAL_PARTSTAT_ACCEPTED:
      return ParticipantStatus::accepted;
    case ICAL_PARTSTAT_DECLINED:
      return ParticipantStatus::declined;
    case ICAL_PARTSTAT_TENTATIVE:
      return ParticipantStatus::tentative;
    case ICAL_PARTSTAT_DELEGATED:
      return ParticipantStatus::delegated;
    case ICAL_PARTSTAT_COMPLETED:
      return ParticipantStatus::completed;
    case ICAL_PARTSTAT_INPROCESS:
      return ParticipantStatus::inProcess;
    default:
      return ParticipantStatus::unknown;
  }
}

LocalParticipant participantOf(icalproperty* prop, const std::set<std::string>& owners) {
  LocalParticipant p;
  if (const char* v = icalproperty_get_value_as_string(prop)) p.url = v;
  if (icalparameter* cn = icalproperty_get_first_parameter(prop, ICAL_CN_PARAMETER))
    if (const char* name = icalparameter_get_cn(cn)) p.name = std::string(name);
  p.status = statusOf(prop);
  if (text::asciiLower(p.url).rfind("mailto:", 0) == 0)
    p.isCurrentUser = owners.count(text::asciiLower(p.url.substr(7))) > 0;
  return p;
}

bool isRecurring(icalcomponent* master) {
  return master && (icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
                    icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY));
}

// What the component that describes an occurrence (the master, or a changed occurrence) says
// of it, apart from its times.
LocalEvent about(icalcomponent* event, const std::set<std::string>& owners) {
  LocalEvent e;
  e.title = textProperty(event, ICAL_SUMMARY_PROPERTY);
  e.location = textProperty(event, ICAL_LOCATION_PROPERTY);
  e.notes = textProperty(event, ICAL_DESCRIPTION_PROPERTY);
  if (icalproperty* url = icalcomponent_get_first_property(event, ICAL_URL_PROPERTY))
    if (const char* v = icalproperty_get_url(url)) e.url = std::string(v);
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY))
    e.attendees.push_back(participantOf(p, owners));
  if (icalproperty* org = icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY))
    e.organizer = participantOf(org, owners);
  return e;
}

void placeAt(LocalEvent& e, const Span& span, double start) {
  e.isAllDay = span.allDay;
  e.startDate = dateFromSeconds(start);
  e.endDate = dateFromSeconds(endOf(span, start));
}

// Fills an occurrence from the component that describes it.
LocalEvent describe(icalcomponent* event, const Span& span, double start,
                    const std::set<std::string>& owners) {
  LocalEvent e = about(event, owners);
  placeAt(e, span, start);
  return e;
}

// The work one file may cost in one listing: each instance a rule produces, each exception, each
// changed occurrence and each occurrence listed is a step.
class Budget {
 public:
  explicit Budget(size_t steps) : left_(steps) {}
  bool take(size_t steps = 1) {
    if (steps > left_) {
      left_ = 0;
      return false;
    }
    left_ -= steps;
    return true;
  }

 private:
  size_t left_;
};

// ----- recurrence

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long daysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 1 for Sunday to 7 for Saturday, as libical numbers weekdays.
int weekdayOf(long long days) {
  return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}

// The first day of week 1 of a year, weeks starting on `weekStart`: the week with 4 January.
long long weekOneStart(long long year, int weekStart) {
  const long long jan4 = daysFromCivil(year, 1, 4);
  return jan4 - (weekdayOf(jan4) - weekStart + 7) % 7;
}

template <size_t N, class Test>
bool anyOf(const short (&list)[N], Test test) {
  if (list[0] == ICAL_RECURRENCE_ARRAY_MAX) return true;  // no such part: anything goes
  for (size_t i = 0; i < N && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (test(list[i])) return true;
  return false;
}

template <size_t N>
bool given(const short (&list)[N]) {
  return list[0] != ICAL_RECURRENCE_ARRAY_MAX;
}

// The n-th of `count` (negative: counted from the end).
bool isNth(int n, int position, int count) {
  return n > 0 ? position == n : position == count + n + 1;
}

// Whether a wall time satisfies every BY part of a rule. libical gives instances outside them
// for some rules (a Tuesday for BYWEEKNO=1;BYDAY=MO,TH from a Monday at the year end).
bool allowedByRule(const icalrecurrencetype& rule, const icaltimetype& t) {
  if (rule.rscale && *rule.rscale) return true;  // another calendar's months and years
  const long long days = daysFromCivil(t.year, t.month, t.day);
  const int weekday = weekdayOf(days);
  const int dayOfYear = static_cast<int>(days - daysFromCivil(t.year, 1, 1)) + 1;
  const int monthDays = icaltime_days_in_month(t.month, t.year);
  const int yearDays = icaltime_days_in_year(t.year);
  if (!anyOf(rule.by_month, [&](short v) { return icalrecurrencetype_month_month(v) == t.month; }))
    return false;
  if (!anyOf(rule.by_month_day, [&](short v) { return isNth(v, t.day, monthDays); })) return false;
  if (!anyOf(rule.by_year_day, [&](short v) { return isNth(v, dayOfYear, yearDays); }))
    return false;
  if (!anyOf(rule.by_day,
             [&](short v) { return icalrecurrencetype_day_day_of_week(v) == weekday; }))
    return false;
  if (given(rule.by_week_no)) {
    const int weekStart = rule.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : rule.week_start;
    long long year = t.year;
    if (days < weekOneStart(year, weekStart))
      --year;
    else if (days >= weekOneStart(year + 1, weekStart))
      ++year;
    const long long first = weekOneStart(year, weekStart);
    const int week = static_cast<int>((days - first) / 7) + 1;
    const int weeks = static_cast<int>((weekOneStart(year + 1, weekStart) - first) / 7);
    if (!anyOf(rule.by_week_no, [&](short v) { return isNth(v, week, weeks); })) return false;
  }
  if (!t.is_date) {
    if (!anyOf(rule.by_hour, [&](short v) { return v == t.hour; })) return false;
    if (!anyOf(rule.by_minute, [&](short v) { return v == t.minute; })) return false;
    if (!anyOf(rule.by_second, [&](short v) { return v == t.second; })) return false;
  }
  return true;
}

bool hasByParts(const icalrecurrencetype& r) {
  return given(r.by_second) || given(r.by_minute) || given(r.by_hour) || given(r.by_day) ||
         given(r.by_month_day) || given(r.by_year_day) || given(r.by_week_no) ||
         given(r.by_month) || given(r.by_set_pos);
}

// A rule that steps by seconds, minutes or hours but keeps only some days or months has libical
// step through every second, minute or hour in between inside one call: for a rule that never
// matches, hours of work no budget can interrupt.
bool sparseFineRule(const icalrecurrencetype& r) {
  if (r.freq > ICAL_HOURLY_RECURRENCE) return false;
  if (given(r.by_month) || given(r.by_month_day) || given(r.by_year_day) || given(r.by_week_no))
    return true;
  return r.freq == ICAL_SECONDLY_RECURRENCE && given(r.by_day);
}

// Moves a rule's start (a wall time) forward by whole periods to before the wall time `lead`, so
// a long series is not walked from its first instance on every listing. Gives the periods moved
// (0: not moved), or -1 when every instance of a counted rule lies before `lead`.
long long skipAhead(icalrecurrencetype& rule, icaltimetype& start, const icaltimetype& lead) {
  const double elapsed = wallSeconds(lead) - wallSeconds(start);
  if (elapsed <= 0 || (rule.rscale && *rule.rscale)) return 0;
  const long long interval = std::max<short>(rule.interval, 1);
  // A counted rule is moved only where each period holds exactly one instance.
  if (rule.count > 0 && (rule.freq > ICAL_WEEKLY_RECURRENCE || hasByParts(rule))) return 0;
  double unit = 0;  // the longest a period can last
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: unit = 1; break;
    case ICAL_MINUTELY_RECURRENCE: unit = 60; break;
    case ICAL_HOURLY_RECURRENCE: unit = 3600; break;
    case ICAL_DAILY_RECURRENCE: unit = kDay; break;
    case ICAL_WEEKLY_RECURRENCE: unit = 7 * kDay; break;
    case ICAL_MONTHLY_RECURRENCE: unit = 31 * kDay; break;
    case ICAL_YEARLY_RECURRENCE: unit = 366 * kDay; break;
    default: return 0;
  }
  // One period fewer than fit, so the first period produced ends before `lead`.
  long long periods = static_cast<long long>(std::floor(elapsed / (unit * interval))) - 1;
  if (periods <= 0) return 0;
  if (rule.count > 0) {
    if (periods >= rule.count) return -1;
    rule.count -= static_cast<int>(periods);
  }
  const long long units = periods * interval;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
    case ICAL_MINUTELY_RECURRENCE:
    case ICAL_HOURLY_RECURRENCE: {
      const long long seconds = units * static_cast<long long>(unit);
      icaltime_adjust(&start, static_cast<int>(seconds / 86400), 0, 0,
                      static_cast<int>(seconds % 86400));
      return periods;
    }
    case ICAL_DAILY_RECURRENCE:
    case ICAL_WEEKLY_RECURRENCE:
      icaltime_adjust(&start, static_cast<int>(units * (unit / kDay)), 0, 0, 0);
      return periods;
    default: {
      // Months and years: the start's day must exist there (31 March, 29 February), else an
      // earlier period is taken.
      const long long perPeriod = rule.freq == ICAL_MONTHLY_RECURRENCE ? interval : interval * 12;
      for (long long p = periods; p > 0 && p > periods - 12; --p) {
        const long long months = start.month - 1 + p * perPeriod;
        const int year = static_cast<int>(start.year + months / 12);
        const int month = static_cast<int>(months % 12) + 1;
        if (start.day > icaltime_days_in_month(month, year)) continue;
        start.year = year;
        start.month = month;
        return p;
      }
      return 0;
    }
  }
}

// An original start of a series: seconds since 1970, and the wall time (or date) the series
// counts it by.
struct Candidate {
  double epoch;
  icaltimetype wall;
};

// The instances of one RRULE that start in [lead, to). False when the budget ran out.
bool ruleInstances(icalrecurrencetype rule, const Span& span, double lead, double to,
                   Budget& budget, std::vector<Candidate>& out) {
  if (sparseFineRule(rule)) return false;
  // libical counts in wall time: given a zoned start it misplaces instances after a clock change.
  // Each instance is placed on the series' clock afterwards.
  icaltimetype start = span.start.time;
  start.zone = nullptr;
  // UNTIL is checked here against placed instances, since libical would compare it with wall
  // times.
  std::optional<double> until;
  bool untilExclusive = false;
  if (!icaltime_is_null_time(rule.until)) {
    icaltimetype u = rule.until;
    if (icaltime_is_date(u)) {
      // The whole day counts: up to the next day's start.
      icaltime_adjust(&u, 1, 0, 0, 0);
      u.is_date = 0;
      u.hour = u.minute = u.second = 0;
      untilExclusive = true;
    }
    if (icaltime_is_utc(u))
      until = wallSeconds(u);
    else if (span.allDay)
      until = localToEpoch(u.year, u.month, u.day, u.hour, u.minute, u.second);
    else
      until = placeWall(u, span.start);
    rule.until = icaltime_null_time();
  }
  // Compared on the wall clock, with an hour to spare for a time the clock skips (read an hour
  // later); UTC has none.
  const bool utc = icaltime_is_utc(span.start.time);
  if (skipAhead(rule, start, wallAt(lead - (utc ? 0 : 3600), span.start)) < 0) return true;
  icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
  if (!it) return true;
  bool ok = true;
  for (;;) {
    if (!budget.take()) {
      ok = false;
      break;
    }
    const icaltimetype t = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(t)) break;
    if (!allowedByRule(rule, t)) continue;
    const double e = placeWall(t, span.start);
    if (until && (untilExclusive ? e >= *until : e > *until)) break;
    if (e >= to) break;
    if (e >= lead) out.push_back({e, t});
  }
  icalrecur_iterator_free(it);
  return ok;
}

// Every original start of a master event in [lead, to): DTSTART, each RRULE's instances and each
// RDATE, less the EXDATEs, once each, in order. None when the budget ran out.
std::optional<std::vector<Candidate>> originalStarts(icalcomponent* calendar,
                                                     icalcomponent* master, const Span& span,
                                                     double lead, double to, Budget& budget) {
  std::vector<Candidate> out;
  auto consider = [&](double e, const icaltimetype& wall) {
    if (e >= lead && e < to) out.push_back({e, wall});
  };
  icaltimetype first = span.start.time;
  first.zone = nullptr;
  consider(span.startEpoch, first);
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY))
    if (!ruleInstances(icalproperty_get_rrule(p), span, lead, to, budget, out)) return std::nullopt;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    if (!budget.take()) return std::nullopt;
    const icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
    const icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
    if (icaltime_is_null_time(t)) continue;
    const double e = epochOf(zonedValue(calendar, p, t));
    consider(e, wallAt(e, span.start));
  }
  std::unordered_set<long long> excludedTimes, excludedDays;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    if (!budget.take()) return std::nullopt;
    const icaltimetype t = icalproperty_get_exdate(p);
    if (icaltime_is_null_time(t)) continue;
    if (icaltime_is_date(t))
      excludedDays.insert(dayKey(t));
    else
      excludedTimes.insert(std::llround(epochOf(zonedValue(calendar, p, t))));
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.epoch < b.epoch; });
  std::vector<Candidate> kept;
  for (const auto& c : out) {
    if (!budget.take()) return std::nullopt;
    const long long at = std::llround(c.epoch);
    if (excludedTimes.count(at) || excludedDays.count(dayKey(c.wall))) continue;
    if (!kept.empty() && std::llround(kept.back().epoch) == at) continue;
    kept.push_back(c);
  }
  return kept;
}

std::optional<double> recurrenceIdOf(icalcomponent* calendar, icalcomponent* event) {
  auto rid = propertyTime(calendar, event, ICAL_RECURRENCEID_PROPERTY);
  if (!rid) return std::nullopt;
  return epochOf(*rid);
}

bool overlaps(double start, double end, double from, double to) {
  if (start >= to) return false;
  if (end > from) return true;
  return end == start && start >= from;
}

bool isCancelled(icalcomponent* event) {
  return icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED;
}

// A changed occurrence of a series.
struct Change {
  icalcomponent* comp = nullptr;
  double original = 0;     // the original start it replaces
  long long key = 0;       // which instance it replaces (see occurrenceKey)
  icaltimetype wall{};     // its original start on the series' clock
  bool future = false;     // RANGE=THISANDFUTURE: the later instances follow it too
};

// Which instance of a series an original start names: its instant, or for an all-day series its
// date, since servers in other zones write those as midnight there or in UTC.
long long occurrenceKey(bool allDay, double epoch, const icaltimetype& wall) {
  return allDay ? dayKey(wall) : std::llround(epoch);
}

// The changed occurrence of a series that names this original start, if any.
std::optional<Change> changeOf(icalcomponent* calendar, icalcomponent* event, const Span* master) {
  icalproperty* prop = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
  if (!prop) return std::nullopt;
  auto rid = propertyTime(calendar, event, ICAL_RECURRENCEID_PROPERTY);
  if (!rid) return std::nullopt;
  Change c;
  c.comp = event;
  c.original = epochOf(*rid);
  if (master && master->allDay) {
    // The date as written, whatever zone it was written in; a time of day names the nearest
    // midnight (23:00 UTC is the next day's midnight in Berlin).
    c.wall = rid->time;
    c.wall.zone = nullptr;
    if (!icaltime_is_date(c.wall)) icaltime_adjust(&c.wall, 0, 12, 0, 0);
    c.wall.is_date = 1;
    c.wall.hour = c.wall.minute = c.wall.second = 0;
    c.original = localToEpoch(c.wall.year, c.wall.month, c.wall.day, 0, 0, 0);
  } else {
    c.wall = master ? wallAt(c.original, master->start) : rid->time;
  }
  c.key = occurrenceKey(master && master->allDay, c.original, c.wall);
  if (icalparameter* range = icalproperty_get_first_parameter(prop, ICAL_RANGE_PARAMETER))
    c.future = icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
  return c;
}

// Whether a changed occurrence of the series with this master stands for the instance that
// originally starts at `original`.
bool replaces(icalcomponent* calendar, icalcomponent* change, icalcomponent* master,
              double original) {
  const std::optional<Span> span = master ? spanOf(calendar, master) : std::nullopt;
  auto c = changeOf(calendar, change, span ? &*span : nullptr);
  if (!c) return false;
  if (span && span->allDay)
    return c->key == dayKey(wallAt(original, ZonedTime{icaltime_null_date(), nullptr}));
  return std::fabs(c->original - original) < 0.5;
}

// The occurrences of one series overlapping [from, to). False when the budget ran out.
bool expand(icalcomponent* calendar, const Series& s, double from, double to,
            const std::set<std::string>& owners, Budget& budget, std::vector<LocalEvent>& out) {
  const std::optional<Span> master = s.master ? spanOf(calendar, s.master) : std::nullopt;
  if (s.master && !master) return true;
  // Each component is read once: finding a property walks all of them, thousands of exceptions
  // among them.
  std::map<icalcomponent*, LocalEvent> read;
  auto emit = [&](icalcomponent* comp, const Span& span, double start, double original,
                  bool recurring) {
    if (!budget.take()) return false;
    auto known = read.find(comp);
    if (known == read.end()) known = read.emplace(comp, about(comp, owners)).first;
    LocalEvent e = known->second;
    placeAt(e, span, start);
    e.occurrenceDate = dateFromSeconds(original);
    e.hasRecurrenceRules = recurring;
    if (overlaps(toSeconds(*e.startDate), toSeconds(*e.endDate), from, to))
      out.push_back(std::move(e));
    return true;
  };
  const bool recurring = !s.master || isRecurring(s.master);
  if (!recurring) {
    if (isCancelled(s.master)) return true;
    return emit(s.master, *master, master->startEpoch, master->startEpoch, false);
  }
  std::map<long long, Change> changed;
  std::map<long long, std::pair<Change, Span>> future;  // by key: the later ones win
  double shiftBack = 0, shiftAhead = 0, longest = master ? reach(*master) : 0;
  for (icalcomponent* o : s.overrides) {
    if (!budget.take()) return false;
    auto change = changeOf(calendar, o, master ? &*master : nullptr);
    if (!change) continue;
    changed[change->key] = *change;
    if (!change->future || !master) continue;
    auto span = spanOf(calendar, o);
    if (!span) continue;
    // The later occurrences move as far on the clock as this one did.
    const double shift =
        wallSeconds(wallAt(span->startEpoch, master->start)) - wallSeconds(change->wall);
    shiftBack = std::max(shiftBack, shift);
    shiftAhead = std::max(shiftAhead, -shift);
    longest = std::max(longest, reach(*span));
    future[change->key] = {*change, *span};
  }
  for (const auto& [key, change] : changed) {
    if (isCancelled(change.comp)) continue;
    auto span = spanOf(calendar, change.comp);
    if (span && !emit(change.comp, *span, span->startEpoch, change.original, true)) return false;
  }
  if (!s.master || isCancelled(s.master)) return true;
  // Changed occurrences may have moved into the window from anywhere and are all considered
  // above; instances are produced from as early as one may still run into the window.
  const auto starts = originalStarts(calendar, s.master, *master, from - longest - shiftBack,
                                     to + shiftAhead, budget);
  if (!starts) return false;
  for (const auto& c : *starts) {
    const long long key = occurrenceKey(master->allDay, c.epoch, c.wall);
    if (changed.count(key)) continue;  // listed above
    auto later = future.upper_bound(key);
    if (later == future.begin()) {
      if (!emit(s.master, *master, c.epoch, c.epoch, true)) return false;
      continue;
    }
    const auto& [change, span] = std::prev(later)->second;
    if (isCancelled(change.comp)) continue;
    const double shift =
        wallSeconds(wallAt(span.startEpoch, master->start)) - wallSeconds(change.wall);
    icaltimetype wall = wallFromSeconds(wallSeconds(c.wall) + shift, master->allDay);
    if (!emit(change.comp, span, placeWall(wall, master->start), c.epoch, true)) return false;
  }
  return true;
}

// Whether a file's own zone definitions change the clock no more often than real zones do (a few
// times a year). libical works out every change of a zone up to the year it is asked about, so a
// rule that repeats every minute would keep it busy for hours.
bool plausibleZones(icalcomponent* calendar) {
  constexpr int kMostChangesInAYear = 8;
  for (icalcomponent* zone = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT);
       zone; zone = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT)) {
    std::map<int, int> changes;  // by year
    for (icalcomponent* part = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); part;
         part = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
      icalproperty* dtstart = icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY);
      icaltimetype start = dtstart ? icalproperty_get_dtstart(dtstart) : icaltime_null_time();
      if (!icaltime_is_null_time(start)) ++changes[start.year];
      for (icalproperty* p = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY); p;
           p = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
        const icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
        if (!icaltime_is_null_time(t)) ++changes[t.year];
      }
      for (icalproperty* p = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); p;
           p = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
        const icalrecurrencetype rule = icalproperty_get_rrule(p);
        if (rule.freq != ICAL_YEARLY_RECURRENCE || icaltime_is_null_time(start)) return false;
        start.zone = nullptr;
        icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
        if (!it) return false;
        for (int i = 0; i <= kMostChangesInAYear; ++i) {
          const icaltimetype t = icalrecur_iterator_next(it);
          if (icaltime_is_null_time(t)) break;
          ++changes[t.year];
        }
        icalrecur_iterator_free(it);
      }
    }
    for (const auto& [year, count] : changes)
      if (count > kMostChangesInAYear) return false;
  }
  return true;
}

// A file's text parsed into its series; none when it does not parse, or when `refusedZone` is
// set: a zone whose clock changes more often than any real one.
std::shared_ptr<ParsedFile> parseText(const std::string& text, bool& refusedZone) {
  refusedZone = false;
  icalcomponent* root = icalparser_parse_string(text.c_str());
  if (!root) return nullptr;
  auto parsed = std::make_shared<ParsedFile>();
  if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
    parsed->calendar.reset(root);
  } else if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
    // Several top-level components: keep the first calendar.
    icalcomponent* cal = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
    if (!cal) {
      icalcomponent_free(root);
      return nullptr;
    }
    icalcomponent_remove_component(root, cal);
    icalcomponent_free(root);
    parsed->calendar.reset(cal);
  } else {
    icalcomponent_free(root);
    return nullptr;
  }
  icalcomponent* cal = parsed->calendar.get();
  if (!plausibleZones(cal)) {
    refusedZone = true;
    return nullptr;
  }
  std::map<std::string, size_t> byUid;
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    const char* uidText = icalcomponent_get_uid(ev);
    const std::string uid = uidText ? uidText : "";
    if (uid.empty()) continue;
    auto [it, fresh] = byUid.try_emplace(uid, parsed->series.size());
    if (fresh) parsed->series.push_back(Series{uid, nullptr, {}});
    Series& series = parsed->series[it->second];
    if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY))
      series.overrides.push_back(ev);
    else if (!series.master)
      series.master = ev;
  }
  return parsed;
}

// ----- writing

icaltimetype utcTime(double seconds) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(seconds)), 0,
                                       icaltimezone_get_utc_timezone());
}

icaltimetype localDate(double seconds) {
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  icaltimetype d = icaltime_null_time();
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.is_date = 1;
  return d;
}

void removeAll(icalcomponent* event, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(event, kind)) {
    icalcomponent_remove_property(event, p);
    icalproperty_free(p);
  }
}

// The name other programs know a zone by: the TZID of the file's own VTIMEZONE, else the plain
// location ("Europe/Berlin") of a zone libical supplied, never libical's own prefixed TZID.
std::string zoneName(icalcomponent* calendar, icaltimezone* zone) {
  const char* tzid = icaltimezone_get_tzid(zone);
  if (tzid && *tzid && calendar && icalcomponent_get_timezone(calendar, tzid) == zone) return tzid;
  if (const char* location = icaltimezone_get_location(zone); location && *location)
    return location;
  std::string name = tzid ? tzid : "";
  for (std::string_view prefix : {"/freeassociation.sourceforge.net/Tzfile/",
                                  "/freeassociation.sourceforge.net/", "/citadel.org/"})
    if (name.rfind(prefix, 0) == 0) return name.substr(prefix.size());
  return name;
}

// The zone's rules in force from `from` on (seconds since 1970), as ICU knows the zone by that
// name ("America/New_York"): its current annual rules, not the zone's history since the 1800s that
// libical's own definition carries. None when ICU does not know the zone.
icalcomponent* currentRules(const std::string& location, double from) {
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(location);
  icu::UnicodeString canonical;
  UBool known = false;
  UErrorCode checked = U_ZERO_ERROR;
  icu::TimeZone::getCanonicalID(id, canonical, known, checked);
  if (U_FAILURE(checked) || !known) return nullptr;
  std::unique_ptr<icu::VTimeZone> vtz(icu::VTimeZone::createVTimeZoneByID(id));
  if (!vtz) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text;
  vtz->write(from * 1000.0, text, status);
  if (U_FAILURE(status)) return nullptr;
  std::string utf8;
  text.toUTF8String(utf8);
  icalcomponent* parsed = icalparser_parse_string(utf8.c_str());
  if (parsed && icalcomponent_isa(parsed) == ICAL_VTIMEZONE_COMPONENT) {
    // ICU names its observances "(STD)" and "(DST)": placeholders no reader should show.
    for (icalcomponent* part = icalcomponent_get_first_component(parsed, ICAL_ANY_COMPONENT); part;
         part = icalcomponent_get_next_component(parsed, ICAL_ANY_COMPONENT))
      removeAll(part, ICAL_TZNAME_PROPERTY);
    return parsed;
  }
  if (parsed) icalcomponent_free(parsed);
  return nullptr;
}

// Makes sure the file defines the zone under that name, so every reader finds the same times
// from `from` (the earliest time the file writes in it) on.
void ensureZone(icalcomponent* calendar, icaltimezone* zone, const std::string& name, double from) {
  if (icalcomponent_get_timezone(calendar, name.c_str())) return;
  icalcomponent* copy = currentRules(name, from);
  if (!copy) {
    icalcomponent* definition = icaltimezone_get_component(zone);
    if (!definition) return;
    copy = icalcomponent_new_clone(definition);
    icaltimezone_truncate_vtimezone(copy, utcTime(from), icaltime_null_time(), 1);
  }
  removeAll(copy, ICAL_TZID_PROPERTY);
  removeAll(copy, ICAL_X_PROPERTY);  // libical's location line, ICU's version line
  icalcomponent_add_property(copy, icalproperty_new_tzid(name.c_str()));
  icalcomponent_add_component(calendar, copy);
}

// A time written the way the master's start is written (same zone, or a date), so other programs
// match it against their own instances.
// `wall`, when given, is the wall time to write for a zoned time: an instance the rule counts at
// a time the clock skips keeps the rule's time.
icalproperty* timeLike(icalproperty* (*make)(icaltimetype), icalcomponent* calendar,
                       const ZonedTime& masterStart, double seconds,
                       const std::optional<icaltimetype>& wall = std::nullopt) {
  if (icaltime_is_date(masterStart.time)) return make(localDate(seconds));
  if (masterStart.zone && masterStart.zone != icaltimezone_get_utc_timezone()) {
    icaltimetype t = wall ? *wall
                          : icaltime_from_timet_with_zone(
                                static_cast<time_t>(std::llround(seconds)), 0, masterStart.zone);
    t.zone = nullptr;
    const std::string name = zoneName(calendar, masterStart.zone);
    const double masterSeconds =
        static_cast<double>(icaltime_as_timet_with_zone(masterStart.time, masterStart.zone));
    // A year's margin, so every time the file writes comes after the rules' first onsets.
    ensureZone(calendar, masterStart.zone, name,
               std::min(masterSeconds, seconds) - 366.0 * 86400.0);
    icalproperty* p = make(t);
    icalproperty_add_parameter(p, icalparameter_new_tzid(name.c_str()));
    return p;
  }
  if (!masterStart.zone && !icaltime_is_utc(masterStart.time)) {
    // Floating: the wall time of this computer.
    std::time_t tt = static_cast<std::time_t>(std::llround(seconds));
    std::tm tm{};
    localtime_r(&tt, &tm);
    icaltimetype t = icaltime_null_time();
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return make(t);
  }
  return make(utcTime(seconds));
}

icalproperty* newRecurrenceId(icaltimetype t) {
  return icalproperty_new_recurrenceid(t);
}
icalproperty* newExdate(icaltimetype t) {
  return icalproperty_new_exdate(t);
}

void setText(icalcomponent* event, icalproperty_kind kind,
             const std::optional<std::string>& value) {
  removeAll(event, kind);
  if (!value || value->empty()) return;
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
      icalcomponent_add_property(event, icalproperty_new_summary(value->c_str()));
      break;
    case ICAL_LOCATION_PROPERTY:
      icalcomponent_add_property(event, icalproperty_new_location(value->c_str()));
      break;
    case ICAL_DESCRIPTION_PROPERTY:
      icalcomponent_add_property(event, icalproperty_new_description(value->c_str()));
      break;
    default:
      break;
  }
}

// Writes the fields the store may change onto an event component that `calendar` holds (or will
// hold); `source` is the calendar its zones were read from. Times stay in the zone the event
// started in, so other programs keep showing it on that clock.
void applyChange(icalcomponent* calendar, icalcomponent* source, icalcomponent* event,
                 const LocalEvent& change, double now) {
  setText(event, ICAL_SUMMARY_PROPERTY, change.title);
  setText(event, ICAL_LOCATION_PROPERTY, change.location);
  setText(event, ICAL_DESCRIPTION_PROPERTY, change.notes);
  const std::optional<ZonedTime> was = propertyTime(source, event, ICAL_DTSTART_PROPERTY);
  removeAll(event, ICAL_DTSTART_PROPERTY);
  removeAll(event, ICAL_DTEND_PROPERTY);
  removeAll(event, ICAL_DURATION_PROPERTY);
  const double start = change.startDate ? toSeconds(*change.startDate) : now;
  const double end = change.endDate ? std::max(toSeconds(*change.endDate), start) : start;
  if (change.isAllDay) {
    const icaltimetype s = localDate(start);
    icaltimetype e = localDate(end);
    if (icaltime_compare_date_only(e, s) <= 0) {
      e = s;
      e.day += 1;
      e = icaltime_normalize(e);
    }
    icalcomponent_add_property(event, icalproperty_new_dtstart(s));
    icalcomponent_add_property(event, icalproperty_new_dtend(e));
  } else if (was && !icaltime_is_date(was->time)) {
    icalcomponent_add_property(event, timeLike(icalproperty_new_dtstart, calendar, *was, start));
    icalcomponent_add_property(event, timeLike(icalproperty_new_dtend, calendar, *was, end));
  } else {
    icalcomponent_add_property(event, icalproperty_new_dtstart(utcTime(start)));
    icalcomponent_add_property(event, icalproperty_new_dtend(utcTime(end)));
  }
  removeAll(event, ICAL_DTSTAMP_PROPERTY);
  icalcomponent_add_property(event, icalproperty_new_dtstamp(utcTime(now)));
  removeAll(event, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(event, icalproperty_new_lastmodified(utcTime(now)));
  int sequence = 0;
  if (icalproperty* seq = icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY)) {
    sequence = icalproperty_get_sequence(seq);
    removeAll(event, ICAL_SEQUENCE_PROPERTY);
  }
  icalcomponent_add_property(event, icalproperty_new_sequence(sequence + 1));
}

ComponentPtr newCalendar() {
  icalcomponent* cal = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
  icalcomponent_add_property(cal, icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal, icalproperty_new_prodid("-//Norl//Norl//EN"));
  return ComponentPtr(cal);
}

std::string textOf(icalcomponent* cal) {
  char* s = icalcomponent_as_ical_string_r(cal);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// The wall time a series' rule counts the instance that starts at `original` by, when it has
// one there.
std::optional<icaltimetype> instanceWall(icalcomponent* calendar, icalcomponent* master,
                                         const Span& span, double original) {
  Budget budget(VdirCalendarStore::kStepsPerFile);
  const auto starts = originalStarts(calendar, master, span, original - 0.5, original + 0.5, budget);
  if (!starts || starts->empty()) return std::nullopt;
  return starts->front().wall;
}

size_t eventCount(icalcomponent* cal) {
  return static_cast<size_t>(icalcomponent_count_components(cal, ICAL_VEVENT_COMPONENT));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct VdirCalendarStore::Located {
  fs::path file;
  std::string calendarId;
  std::shared_ptr<ParsedFile> parsed;
  Series* series = nullptr;
};

VdirCalendarStore::VdirCalendarStore(fs::path root, const Clock& clock, Watching watching,
                                     size_t stepsPerFile)
    : root_(std::move(root)), clock_(clock), watching_(watching), stepsPerFile_(stepsPerFile) {}

VdirCalendarStore::~VdirCalendarStore() {
  std::unique_ptr<DirectoryWatcher> watcher;
  {
    std::lock_guard lock(observerMutex_);
    watcher = std::move(watcher_);
  }
}

std::string VdirCalendarStore::eventIdentifier(std::string_view calendarId, std::string_view uid) {
  return percentEncode(calendarId) + "/" + percentEncode(uid);
}

CalendarAccess VdirCalendarStore::access() const {
  std::error_code ec;
  const auto status = fs::status(root_, ec);
  if (ec || !fs::exists(status)) return CalendarAccess::notDetermined;
  if (!fs::is_directory(status)) return CalendarAccess::denied;
  if (::access(root_.c_str(), R_OK | W_OK | X_OK) != 0) return CalendarAccess::denied;
  return CalendarAccess::fullAccess;
}

bool VdirCalendarStore::requestAccess() {
  std::lock_guard lock(mutex_);
  const CalendarAccess before = access();
  if (before == CalendarAccess::fullAccess) return true;
  if (before == CalendarAccess::denied) return false;
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) throw LocalCalendarError(LocalCalendarErrorCase::accessFailed, ec.message());
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace, ec);
  // One empty calendar to write into, as a fresh computer has.
  const fs::path source = root_ / "local";
  const fs::path cal = source / "calendar";
  fs::create_directories(cal, ec);
  if (ec) throw LocalCalendarError(LocalCalendarErrorCase::accessFailed, ec.message());
  writeFile(source / "displayname", std::string(kDefaultSourceTitle) + "\n");
  writeFile(cal / "displayname", "Calendar\n");
  return access() == CalendarAccess::fullAccess;
}

std::vector<LocalCalendar> VdirCalendarStore::calendars() const {
  std::vector<LocalCalendar> out;
  if (access() != CalendarAccess::fullAccess) return out;
  std::error_code ec;
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(root_, ec))
    if (entry.is_directory(ec) && usableName(entry.path().filename().string()))
      sources.push_back(entry.path());
  std::sort(sources.begin(), sources.end());
  for (const auto& source : sources) {
    std::string sourceTitle = readFirstLine(source / "displayname");
    if (sourceTitle.empty()) sourceTitle = source.filename().string();
    std::vector<fs::path> cals;
    std::error_code ec2;
    for (const auto& entry : fs::directory_iterator(source, ec2))
      if (entry.is_directory(ec2) && usableName(entry.path().filename().string()))
        cals.push_back(entry.path());
    std::sort(cals.begin(), cals.end());
    for (const auto& cal : cals) {
      LocalCalendar c;
      c.identifier = source.filename().string() + "/" + cal.filename().string();
      c.title = readFirstLine(cal / "displayname");
      if (c.title.empty()) c.title = cal.filename().string();
      c.sourceTitle = sourceTitle;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<fs::path> VdirCalendarStore::calendarFolder(std::string_view identifier) const {
  const size_t slash = identifier.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view source = identifier.substr(0, slash), cal = identifier.substr(slash + 1);
  if (!usableName(source) || !usableName(cal)) return std::nullopt;
  const fs::path folder = root_ / std::string(source) / std::string(cal);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::optional<LocalCalendar> VdirCalendarStore::calendar(std::string_view identifier) const {
  if (access() != CalendarAccess::fullAccess || !calendarFolder(identifier)) return std::nullopt;
  for (auto& c : calendars())
    if (c.identifier == identifier) return c;
  return std::nullopt;
}

std::shared_ptr<ParsedFile> VdirCalendarStore::parse(const fs::path& file) const {
  auto it = cache_.find(file);
  // A file another program is writing in place reads empty, short or garbled for a moment: the
  // last reading that parsed stands in for it, so its events are not taken for deleted.
  // Never read whole in this run: the caller notes it as unreadable (its events are unknown,
  // not deleted).
  auto unreadable = [&]() -> std::shared_ptr<ParsedFile> {
    if (it != cache_.end() && it->second.parsed) return it->second.parsed;
    return nullptr;
  };
  std::error_code ec;
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return unreadable();
  const auto size = fs::file_size(file, ec);
  if (ec) return unreadable();
  if (it != cache_.end() && it->second.mtime == mtime && it->second.size == size) {
    if (it->second.parsedThis) return it->second.parsed;
    if (it->second.refused) return unreadable();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return unreadable();
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // A file that does not parse is skipped, never rewritten. One cut short (no closing line yet)
  // would parse into fewer events than it holds, so it does not count as read.
  const std::string_view trimmed = text::trimAscii(text);
  const bool whole = endsWithNoCase(trimmed, "END:VCALENDAR");
  bool refused = false;
  auto parsed = whole ? parseText(text, refused) : nullptr;
  if (!parsed) {
    auto standIn = unreadable();
    if (refused) {
      Log::calendar.error(
          "Calendar file %{public}s skipped: its time zone changes more often than any real one",
          file.filename().string());
      if (it == cache_.end()) it = cache_.emplace(file, CacheEntry{mtime, size, nullptr}).first;
      it->second.refused = true;
    }
    if (it != cache_.end()) {
      it->second.mtime = mtime;
      it->second.size = size;
      it->second.parsedThis = false;
    }
    return standIn;
  }
  cache_[file] = CacheEntry{mtime, size, parsed, true};
  return parsed;
}

std::set<std::string> VdirCalendarStore::unreadableFiles(std::string_view calendarId) const {
  std::lock_guard lock(mutex_);
  const auto it = unreadable_.find(calendarId);
  return it == unreadable_.end() ? std::set<std::string>{} : it->second;
}

void VdirCalendarStore::setOwnerAddresses(std::set<std::string> addresses) {
  std::lock_guard lock(mutex_);
  owners_ = std::move(addresses);
}

std::vector<LocalEvent> VdirCalendarStore::events(const std::vector<std::string>& calendarIds,
                                                  Date start, Date end) const {
  std::vector<LocalEvent> out;
  if (access() != CalendarAccess::fullAccess) return out;
  std::lock_guard lock(mutex_);
  std::set<fs::path> present;
  for (const auto& id : calendarIds) {
    unreadable_.erase(id);
    auto folder = calendarFolder(id);
    if (!folder) continue;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (!usableName(name) || entry.path().extension() != ".ics" || !entry.is_regular_file(ec))
        continue;
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      present.insert(file);
      auto parsed = parse(file);
      if (!parsed) {
        unreadable_[id].insert(file.filename().string());
        continue;
      }
      Budget budget(stepsPerFile_);
      std::vector<LocalEvent> found;
      bool whole = true;
      for (const auto& s : parsed->series) {
        const size_t first = found.size();
        if (!expand(parsed->calendar.get(), s, toSeconds(start), toSeconds(end), owners_, budget,
                    found)) {
          whole = false;
          break;
        }
        for (size_t i = first; i < found.size(); ++i) {
          found[i].calendarIdentifier = id;
          found[i].calendarItemIdentifier = s.uid;
          found[i].eventIdentifier = eventIdentifier(id, s.uid);
          found[i].file = file.filename().string();
        }
      }
      if (!whole) {
        // Its events stay as they were last listed, and the file says so once per change.
        unreadable_[id].insert(file.filename().string());
        auto entry = cache_.find(file);
        if (entry != cache_.end() && !entry->second.overBudget) {
          entry->second.overBudget = true;
          Log::calendar.error(
              "Calendar file %{public}s skipped: listing it takes more work than one file may",
              file.filename().string());
        }
        continue;
      }
      std::move(found.begin(), found.end(), std::back_inserter(out));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalEvent& a, const LocalEvent& b) {
    return toSeconds(*a.startDate) < toSeconds(*b.startDate);
  });
  return out;
}

std::optional<VdirCalendarStore::Located> VdirCalendarStore::locate(
    std::string_view identifier) const {
  const size_t slash = identifier.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto calendarId = text::percentDecode(identifier.substr(0, slash));
  auto uid = text::percentDecode(identifier.substr(slash + 1));
  if (!calendarId || !uid || uid->empty()) return std::nullopt;
  auto folder = calendarFolder(*calendarId);
  if (!folder) return std::nullopt;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (usableName(name) && entry.path().extension() == ".ics" && entry.is_regular_file(ec))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // The file named after the UID is the likely one; look there first.
  const fs::path guess = *folder / (*uid + ".ics");
  auto pos = std::find(files.begin(), files.end(), guess);
  if (pos != files.end()) std::rotate(files.begin(), pos, pos + 1);
  for (const auto& file : files) {
    auto parsed = parse(file);
    if (!parsed) continue;
    for (auto& s : parsed->series)
      if (s.uid == *uid) return Located{file, *calendarId, parsed, &s};
  }
  return std::nullopt;
}

std::optional<fs::path> VdirCalendarStore::eventFile(std::string_view identifier) const {
  if (access() != CalendarAccess::fullAccess) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = locate(identifier);
  if (!found) return std::nullopt;
  return found->file;
}

std::optional<LocalEvent> VdirCalendarStore::event(std::string_view identifier) const {
  if (access() != CalendarAccess::fullAccess) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = locate(identifier);
  if (!found) return std::nullopt;
  icalcomponent* cal = found->parsed->calendar.get();
  icalcomponent* comp = found->series->master;
  std::optional<double> original;
  if (!comp && !found->series->overrides.empty()) {
    comp = found->series->overrides.front();
    original = recurrenceIdOf(cal, comp);
  }
  if (!comp) return std::nullopt;
  auto span = spanOf(cal, comp);
  if (!span) return std::nullopt;
  LocalEvent e = describe(comp, *span, span->startEpoch, owners_);
  e.occurrenceDate = dateFromSeconds(original.value_or(span->startEpoch));
  e.hasRecurrenceRules = original.has_value() || isRecurring(comp);
  e.calendarIdentifier = found->calendarId;
  e.calendarItemIdentifier = found->series->uid;
  e.eventIdentifier = eventIdentifier(found->calendarId, found->series->uid);
  return e;
}

void VdirCalendarStore::writeFile(const fs::path& file, const std::string& text) {
  // Written aside and renamed into place, so a reader never sees half a file.
  const fs::path tmp =
      file.parent_path() / ("." + file.filename().string() + "." + newId().substr(0, 8) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(err));
  }
  cache_.erase(file);
}

LocalEvent VdirCalendarStore::save(const LocalEvent& change) {
  if (access() != CalendarAccess::fullAccess)
    throw LocalCalendarError(LocalCalendarErrorCase::noAccess, "No access to the calendars");
  std::lock_guard lock(mutex_);
  auto folder = calendarFolder(change.calendarIdentifier);
  if (!folder)
    throw LocalCalendarError(LocalCalendarErrorCase::calendarNotFound, "Calendar not found");
  const double now = toSeconds(clock_.now());

  std::optional<Located> found;
  if (!change.eventIdentifier.empty()) {
    found = locate(change.eventIdentifier);
    if (!found) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    // The parsed file is changed in place below; the cache must not keep a copy that differs from
    // disk.
    cache_.erase(found->file);
  }

  auto createStandalone = [&](const std::optional<Located>& from) {
    const std::string uid = newId();
    ComponentPtr cal = newCalendar();
    icalcomponent* ev;
    if (from && from->series->master) {
      // Keeps guests, organiser and link of the event it came from.
      ev = icalcomponent_new_clone(from->series->master);
      removeAll(ev, ICAL_RRULE_PROPERTY);
      removeAll(ev, ICAL_RDATE_PROPERTY);
      removeAll(ev, ICAL_EXDATE_PROPERTY);
      removeAll(ev, ICAL_RECURRENCEID_PROPERTY);
      removeAll(ev, ICAL_UID_PROPERTY);
    } else {
      ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
      icalcomponent_add_property(ev, icalproperty_new_created(utcTime(now)));
    }
    icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
    applyChange(cal.get(), from ? from->parsed->calendar.get() : nullptr, ev, change, now);
    icalcomponent_add_component(cal.get(), ev);
    writeFile(*folder / fileNameFor(uid), textOf(cal.get()));
    return uid;
  };

  auto result = [&](const std::string& calendarId, const std::string& uid,
                    std::optional<double> original) {
    LocalEvent e = change;
    e.calendarIdentifier = calendarId;
    e.calendarItemIdentifier = uid;
    e.eventIdentifier = eventIdentifier(calendarId, uid);
    // Read back what was written, so the caller sees the stored form.
    auto located = locate(e.eventIdentifier);
    if (!located) return e;
    icalcomponent* cal = located->parsed->calendar.get();
    icalcomponent* comp = located->series->master;
    if (original) {
      for (icalcomponent* o : located->series->overrides)
        if (replaces(cal, o, located->series->master, *original)) comp = o;
    }
    if (!comp) return e;
    auto span = spanOf(cal, comp);
    if (!span) return e;
    LocalEvent back = describe(comp, *span, span->startEpoch, owners_);
    back.calendarIdentifier = e.calendarIdentifier;
    back.calendarItemIdentifier = uid;
    back.eventIdentifier = e.eventIdentifier;
    back.occurrenceDate = dateFromSeconds(original.value_or(span->startEpoch));
    back.hasRecurrenceRules = original.has_value();
    return back;
  };

  if (!found) {
    const std::string uid = createStandalone(std::nullopt);
    return result(change.calendarIdentifier, uid, std::nullopt);
  }

  icalcomponent* cal = found->parsed->calendar.get();
  Series& series = *found->series;
  const bool recurring = isRecurring(series.master) || !series.master;
  const bool moved = found->calendarId != change.calendarIdentifier;

  if (!recurring) {
    if (moved) {
      // Moving a single event: write it into the other calendar, then drop it here.
      ComponentPtr fresh = newCalendar();
      for (icalcomponent* tz = icalcomponent_get_first_component(cal, ICAL_VTIMEZONE_COMPONENT); tz;
           tz = icalcomponent_get_next_component(cal, ICAL_VTIMEZONE_COMPONENT))
        icalcomponent_add_component(fresh.get(), icalcomponent_new_clone(tz));
      icalcomponent* ev = icalcomponent_new_clone(series.master);
      applyChange(fresh.get(), cal, ev, change, now);
      icalcomponent_add_component(fresh.get(), ev);
      fs::path target = *folder / fileNameFor(series.uid);
      std::error_code ec;
      if (fs::exists(target, ec)) target = *folder / (newId() + ".ics");
      writeFile(target, textOf(fresh.get()));
      const std::string uid = series.uid;
      icalcomponent_remove_component(cal, series.master);
      icalcomponent_free(series.master);
      if (eventCount(cal) == 0) {
        std::error_code ec;
        fs::remove(found->file, ec);
        cache_.erase(found->file);
      } else {
        writeFile(found->file, textOf(cal));
      }
      return result(change.calendarIdentifier, uid, std::nullopt);
    }
    applyChange(cal, cal, series.master, change, now);
    const std::string uid = series.uid, calId = found->calendarId;
    writeFile(found->file, textOf(cal));
    return result(calId, uid, std::nullopt);
  }

  // One occurrence of a series: its original start names it.
  std::optional<double> original =
      change.occurrenceDate ? std::optional(toSeconds(*change.occurrenceDate)) : std::nullopt;
  if (!original) {
    if (series.master) {
      if (auto span = spanOf(cal, series.master)) original = span->startEpoch;
    } else if (!series.overrides.empty()) {
      original = recurrenceIdOf(cal, series.overrides.front());
    }
  }
  if (!original) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");

  if (moved) {
    // An occurrence moved to another calendar leaves its series and becomes an event of its own.
    LocalEvent removal;
    removal.eventIdentifier = change.eventIdentifier;
    removal.occurrenceDate = dateFromSeconds(*original);
    removal.hasRecurrenceRules = true;
    std::optional<Located> source = found;
    const std::string uid = createStandalone(source);
    remove(removal);
    return result(change.calendarIdentifier, uid, std::nullopt);
  }

  icalcomponent* target = nullptr;
  for (icalcomponent* o : series.overrides)
    if (replaces(cal, o, series.master, *original)) target = o;
  if (!target) {
    if (!series.master)
      throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    auto span = spanOf(cal, series.master);
    if (!span) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    target = icalcomponent_new_clone(series.master);
    removeAll(target, ICAL_RRULE_PROPERTY);
    removeAll(target, ICAL_RDATE_PROPERTY);
    removeAll(target, ICAL_EXDATE_PROPERTY);
    removeAll(target, ICAL_RECURRENCEID_PROPERTY);
    icalcomponent_add_property(
        target, timeLike(newRecurrenceId, cal, span->start, *original,
                         instanceWall(cal, series.master, *span, *original)));
    icalcomponent_add_component(cal, target);
  }
  applyChange(cal, cal, target, change, now);
  const std::string uid = series.uid, calId = found->calendarId;
  writeFile(found->file, textOf(cal));
  return result(calId, uid, original);
}

void VdirCalendarStore::remove(const LocalEvent& event) {
  if (access() != CalendarAccess::fullAccess)
    throw LocalCalendarError(LocalCalendarErrorCase::noAccess, "No access to the calendars");
  std::lock_guard lock(mutex_);
  auto found = locate(event.eventIdentifier);
  if (!found) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
  cache_.erase(found->file);
  icalcomponent* cal = found->parsed->calendar.get();
  Series& series = *found->series;
  auto dropComponent = [&](icalcomponent* c) {
    icalcomponent_remove_component(cal, c);
    icalcomponent_free(c);
  };
  const bool recurring = isRecurring(series.master);
  if (recurring || !series.master) {
    std::optional<double> original =
        event.occurrenceDate ? std::optional(toSeconds(*event.occurrenceDate)) : std::nullopt;
    if (!original && series.master)
      if (auto span = spanOf(cal, series.master)) original = span->startEpoch;
    if (!original)
      throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    for (icalcomponent* o : std::vector<icalcomponent*>(series.overrides))
      if (replaces(cal, o, series.master, *original)) dropComponent(o);
    if (series.master) {
      auto span = spanOf(cal, series.master);
      if (span)
        icalcomponent_add_property(
            series.master, timeLike(newExdate, cal, span->start, *original,
                                    instanceWall(cal, series.master, *span, *original)));
    }
  } else {
    for (icalcomponent* o : std::vector<icalcomponent*>(series.overrides)) dropComponent(o);
    dropComponent(series.master);
  }
  if (eventCount(cal) == 0) {
    std::error_code ec;
    if (!fs::remove(found->file, ec) && ec)
      throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, ec.message());
    cache_.erase(found->file);
  } else {
    writeFile(found->file, textOf(cal));
  }
}

uint64_t VdirCalendarStore::addObserver(Observer observer) {
  std::lock_guard lock(observerMutex_);
  const uint64_t token = nextObserver_++;
  observers_[token] = std::move(observer);
  if (!watcher_ && watching_ == Watching::on)
    watcher_ = std::make_unique<DirectoryWatcher>(root_, [this] { notifyObservers(); });
  return token;
}

void VdirCalendarStore::removeObserver(uint64_t token) {
  std::lock_guard lock(observerMutex_);
  observers_.erase(token);
}

void VdirCalendarStore::notifyObservers() {
  std::vector<Observer> copy;
  {
    std::lock_guard lock(observerMutex_);
    for (auto& [token, o] : observers_) copy.push_back(o);
  }
  for (auto& o : copy) o();
}

}  // namespace norl::localcal
