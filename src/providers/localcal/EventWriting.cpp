#include "providers/localcal/EventWriting.h"

#include <unicode/vtzone.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "providers/localcal/EventFields.h"
#include "providers/localcal/Recurrence.h"
#include "providers/localcal/VdirCalendarStore.h"

namespace norl::localcal::vdir {

icaltimetype utcTime(double seconds) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(seconds)), 0,
                                       icaltimezone_get_utc_timezone());
}

namespace {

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

}  // namespace

void removeAll(icalcomponent* event, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(event, kind)) {
    icalcomponent_remove_property(event, p);
    icalproperty_free(p);
  }
}

namespace {

// The name other programs know a zone by: the TZID of the file's own VTIMEZONE (also where the
// times read libical's zone of that name), else the plain location ("Europe/Berlin") of a zone
// libical supplied, never libical's own prefixed TZID.
std::string zoneName(icalcomponent* calendar, icaltimezone* zone) {
  const char* tzid = icaltimezone_get_tzid(zone);
  if (tzid && *tzid && calendar && icalcomponent_get_timezone(calendar, tzid)) return tzid;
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

}  // namespace

// A time written the way the master's start is written (same zone, or a date), so other programs
// match it against their own instances.
// `wall`, when given, is the wall time to write for a zoned time: an instance the rule counts at
// a time the clock skips keeps the rule's time.
icalproperty* timeLike(icalproperty* (*make)(icaltimetype), icalcomponent* calendar,
                       const ZonedTime& masterStart, double seconds,
                       const std::optional<icaltimetype>& wall) {
  if (icaltime_is_date(masterStart.time)) return make(localDate(seconds));
  if (masterStart.zone && masterStart.zone != icaltimezone_get_utc_timezone()) {
    // Read on the clock that reads it back: the file's definition, or the known zone where the
    // definition has no rule.
    icaltimetype t = wall
                         ? *wall
                         : icaltime_from_timet_with_zone(static_cast<time_t>(std::llround(seconds)),
                                                         0, zoneAtMoment(masterStart, seconds));
    t.zone = nullptr;
    const std::string name = zoneName(calendar, masterStart.zone);
    const double masterSeconds = epochOf(masterStart);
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

namespace {

// Leaves the property as it is when it already says this (a title written with a language, or
// an empty line another program wrote, stays as written).
bool setText(icalcomponent* event, icalproperty_kind kind,
             const std::optional<std::string>& value) {
  const std::optional<std::string> now = textProperty(event, kind);
  const bool wantNone = !value || value->empty();
  if (icalcomponent_count_properties(event, kind) <= 1 &&
      (wantNone ? !now || now->empty() : now == value))
    return false;
  removeAll(event, kind);
  if (wantNone) return true;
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
  return true;
}

}  // namespace

// Writes the fields the store may change onto an event component that `calendar` holds (or will
// hold); `source` is the calendar its zones were read from. Times stay in the zone the event
// started in, so other programs keep showing it on that clock. Only the fields that differ are
// written; gives whether any did.
bool applyChange(icalcomponent* calendar, icalcomponent* source, icalcomponent* event,
                 const LocalEvent& change, double now) {
  bool changed = setText(event, ICAL_SUMMARY_PROPERTY, change.title);
  changed = setText(event, ICAL_LOCATION_PROPERTY, change.location) || changed;
  changed = setText(event, ICAL_DESCRIPTION_PROPERTY, change.notes) || changed;
  const std::optional<ZonedTime> was = propertyTime(source, event, ICAL_DTSTART_PROPERTY);
  const double start = change.startDate ? toSeconds(*change.startDate) : now;
  const double end = change.endDate ? std::max(toSeconds(*change.endDate), start) : start;
  // Times written as they were stay as written (a DURATION stays a DURATION).
  bool sameTimes = false;
  if (const auto span = spanOf(source, event); span && span->allDay == change.isAllDay)
    sameTimes = std::llround(span->startEpoch) == std::llround(start) &&
                std::llround(endOf(*span, span->startEpoch)) == std::llround(end);
  if (!sameTimes) {
    changed = true;
    removeAll(event, ICAL_DTSTART_PROPERTY);
    removeAll(event, ICAL_DTEND_PROPERTY);
    removeAll(event, ICAL_DURATION_PROPERTY);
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
  }
  if (!changed) return false;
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
  return true;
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
  const auto starts =
      originalStarts(calendar, master, span, original - 0.5, original + 0.5, budget);
  if (!starts || starts->empty()) return std::nullopt;
  return starts->front().wall;
}

size_t eventCount(icalcomponent* cal) {
  return static_cast<size_t>(icalcomponent_count_components(cal, ICAL_VEVENT_COMPONENT));
}

}  // namespace norl::localcal::vdir
