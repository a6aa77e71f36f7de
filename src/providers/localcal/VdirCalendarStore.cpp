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
#include <memory>
#include <sstream>

#include "core/util/Id.h"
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

constexpr size_t kMaxIterations = 200000;  // a rule that never ends still ends here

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
  if (icaltime_is_utc(t)) return static_cast<double>(icaltime_as_timet_with_zone(t, nullptr));
  if (zt.zone) return static_cast<double>(icaltime_as_timet_with_zone(t, zt.zone));
  return localToEpoch(t.year, t.month, t.day, t.hour, t.minute, t.second);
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
  double seconds = 0;  // timed events
  int days = 0;        // all-day events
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
          std::lround((epochOf(ZonedTime{end->time, nullptr}) - span.startEpoch) / 86400.0));
      if (!icaltime_is_date(end->time)) span.days = std::max(1, span.days);
    } else {
      span.seconds = epochOf(*end) - span.startEpoch;
    }
  } else if (icalproperty* dur = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    const icaldurationtype d = icalproperty_get_duration(dur);
    const int seconds = icaldurationtype_as_int(d);
    if (span.allDay)
      span.days = seconds / 86400;
    else
      span.seconds = seconds;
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

// Fills an occurrence from the component that describes it (the master, or a changed occurrence).
LocalEvent describe(icalcomponent* calendar, icalcomponent* event, const Span& span, double start,
                    const std::set<std::string>& owners) {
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
  e.isAllDay = span.allDay;
  e.startDate = dateFromSeconds(start);
  if (span.allDay) {
    // Recompute the end from the occurrence's own date so days stay whole across clock changes.
    std::time_t t = static_cast<std::time_t>(start);
    std::tm tm{};
    localtime_r(&t, &tm);
    icaltimetype d = icaltime_null_time();
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    d.is_date = 1;
    e.endDate = dateFromSeconds(dayAfter(d, span.days));
  } else {
    e.endDate = dateFromSeconds(start + span.seconds);
  }
  (void)calendar;
  return e;
}

struct Candidate {
  double epoch;
  icaltimetype local;
};

// Every original start of a master event: DTSTART, each RRULE's instances and each RDATE, less
// the EXDATEs. Instances are produced until one starts at or after `until`.
std::vector<Candidate> originalStarts(icalcomponent* calendar, icalcomponent* master,
                                      const Span& span, double until) {
  std::vector<Candidate> out;
  out.push_back({span.startEpoch, span.start.time});
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    const icalrecurrencetype rule = icalproperty_get_rrule(p);
    icalrecur_iterator* it = icalrecur_iterator_new(rule, span.start.time);
    if (!it) continue;
    for (size_t n = 0; n < kMaxIterations; ++n) {
      icaltimetype t = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(t)) break;
      t.zone = span.start.time.zone;
      const double e = epochOf(ZonedTime{t, span.start.zone});
      if (e >= until) break;
      out.push_back({e, t});
    }
    icalrecur_iterator_free(it);
  }
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
    icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
    if (icaltime_is_null_time(t)) continue;
    const ZonedTime zt = zonedValue(calendar, p, t);
    out.push_back({epochOf(zt), zt.time});
  }
  std::vector<ZonedTime> excluded;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    const icaltimetype t = icalproperty_get_exdate(p);
    if (!icaltime_is_null_time(t)) excluded.push_back(zonedValue(calendar, p, t));
  }
  std::vector<Candidate> kept;
  for (const auto& c : out) {
    bool gone = false;
    for (const auto& x : excluded) {
      if (icaltime_is_date(x.time)) {
        gone = c.local.year == x.time.year && c.local.month == x.time.month &&
               c.local.day == x.time.day;
      } else {
        gone = std::fabs(epochOf(x) - c.epoch) < 0.5;
      }
      if (gone) break;
    }
    if (gone) continue;
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const Candidate& k) { return std::fabs(k.epoch - c.epoch) < 0.5; }))
      continue;
    kept.push_back(c);
  }
  std::sort(kept.begin(), kept.end(),
            [](const Candidate& a, const Candidate& b) { return a.epoch < b.epoch; });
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

// The occurrences of one series overlapping [from, to).
void expand(icalcomponent* calendar, const Series& s, double from, double to,
            const std::set<std::string>& owners, std::vector<LocalEvent>& out) {
  std::map<long long, icalcomponent*> changed;
  for (icalcomponent* o : s.overrides)
    if (auto rid = recurrenceIdOf(calendar, o)) changed[std::llround(*rid)] = o;
  auto emit = [&](icalcomponent* comp, double original, bool recurring) {
    auto span = spanOf(calendar, comp);
    if (!span) return;
    LocalEvent e = describe(calendar, comp, *span, span->startEpoch, owners);
    e.occurrenceDate = dateFromSeconds(original);
    e.hasRecurrenceRules = recurring;
    if (overlaps(toSeconds(*e.startDate), toSeconds(*e.endDate), from, to))
      out.push_back(std::move(e));
  };
  if (!s.master) {
    for (auto& [rid, comp] : changed) emit(comp, static_cast<double>(rid), true);
    return;
  }
  auto span = spanOf(calendar, s.master);
  if (!span) return;
  const bool recurring = isRecurring(s.master);
  if (!recurring) {
    emit(s.master, span->startEpoch, false);
    return;
  }
  // Changed occurrences may have moved into the window from anywhere, so instances are produced
  // up to the end of the window and every changed one is considered.
  for (const auto& c : originalStarts(calendar, s.master, *span, to)) {
    auto it = changed.find(std::llround(c.epoch));
    if (it != changed.end()) continue;  // emitted below
    LocalEvent e = describe(calendar, s.master, *span, c.epoch, owners);
    e.occurrenceDate = dateFromSeconds(c.epoch);
    e.hasRecurrenceRules = true;
    if (overlaps(toSeconds(*e.startDate), toSeconds(*e.endDate), from, to))
      out.push_back(std::move(e));
  }
  for (auto& [rid, comp] : changed) emit(comp, static_cast<double>(rid), true);
}

std::shared_ptr<ParsedFile> parseText(const std::string& text) {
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
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    const char* uidText = icalcomponent_get_uid(ev);
    const std::string uid = uidText ? uidText : "";
    if (uid.empty()) continue;
    auto it = std::find_if(parsed->series.begin(), parsed->series.end(),
                           [&](const Series& s) { return s.uid == uid; });
    if (it == parsed->series.end()) {
      parsed->series.push_back(Series{uid, nullptr, {}});
      it = std::prev(parsed->series.end());
    }
    if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY))
      it->overrides.push_back(ev);
    else if (!it->master)
      it->master = ev;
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
icalproperty* timeLike(icalproperty* (*make)(icaltimetype), icalcomponent* calendar,
                       const ZonedTime& masterStart, double seconds) {
  if (icaltime_is_date(masterStart.time)) return make(localDate(seconds));
  if (masterStart.zone && masterStart.zone != icaltimezone_get_utc_timezone()) {
    icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(std::llround(seconds)), 0,
                                                   masterStart.zone);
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

// Writes the fields the store may change onto an event component.
void applyChange(icalcomponent* event, const LocalEvent& change, double now) {
  setText(event, ICAL_SUMMARY_PROPERTY, change.title);
  setText(event, ICAL_LOCATION_PROPERTY, change.location);
  setText(event, ICAL_DESCRIPTION_PROPERTY, change.notes);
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

VdirCalendarStore::VdirCalendarStore(fs::path root, const Clock& clock, Watching watching)
    : root_(std::move(root)), clock_(clock), watching_(watching) {}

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
  if (it != cache_.end() && it->second.mtime == mtime && it->second.size == size &&
      it->second.parsedThis)
    return it->second.parsed;
  std::ifstream in(file, std::ios::binary);
  if (!in) return unreadable();
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // A file that does not parse is skipped, never rewritten. One cut short (no closing line yet)
  // would parse into fewer events than it holds, so it does not count as read.
  const std::string_view trimmed = text::trimAscii(text);
  const bool whole = endsWithNoCase(trimmed, "END:VCALENDAR");
  auto parsed = whole ? parseText(text) : nullptr;
  if (!parsed) {
    auto standIn = unreadable();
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
      for (const auto& s : parsed->series) {
        const size_t first = out.size();
        expand(parsed->calendar.get(), s, toSeconds(start), toSeconds(end), owners_, out);
        for (size_t i = first; i < out.size(); ++i) {
          out[i].calendarIdentifier = id;
          out[i].calendarItemIdentifier = s.uid;
          out[i].eventIdentifier = eventIdentifier(id, s.uid);
          out[i].file = file.filename().string();
        }
      }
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
  LocalEvent e = describe(cal, comp, *span, span->startEpoch, owners_);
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
    applyChange(ev, change, now);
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
      for (icalcomponent* o : located->series->overrides) {
        auto rid = recurrenceIdOf(cal, o);
        if (rid && std::fabs(*rid - *original) < 0.5) comp = o;
      }
    }
    if (!comp) return e;
    auto span = spanOf(cal, comp);
    if (!span) return e;
    LocalEvent back = describe(cal, comp, *span, span->startEpoch, owners_);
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
      applyChange(ev, change, now);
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
    applyChange(series.master, change, now);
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
  for (icalcomponent* o : series.overrides) {
    auto rid = recurrenceIdOf(cal, o);
    if (rid && std::fabs(*rid - *original) < 0.5) target = o;
  }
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
    icalcomponent_add_property(target, timeLike(newRecurrenceId, cal, span->start, *original));
    icalcomponent_add_component(cal, target);
  }
  applyChange(target, change, now);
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
    for (icalcomponent* o : std::vector<icalcomponent*>(series.overrides)) {
      auto rid = recurrenceIdOf(cal, o);
      if (rid && std::fabs(*rid - *original) < 0.5) dropComponent(o);
    }
    if (series.master) {
      auto span = spanOf(cal, series.master);
      if (span)
        icalcomponent_add_property(series.master, timeLike(newExdate, cal, span->start, *original));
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
