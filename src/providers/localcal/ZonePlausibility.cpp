#include "providers/localcal/ZonePlausibility.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norl::localcal::vdir {

namespace {

bool plausibleZone(icalcomponent* zone) {
  constexpr int kMostChangesInAYear = 8;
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
  return true;
}

// The verdict on each definition met so far: walking a zone's yearly rules costs more than
// reading a small file, and a folder of thousands of files mostly defines the same few zones.
// Past kMostKept distinct definitions, each is judged afresh.
bool plausibleZoneKept(icalcomponent* zone) {
  constexpr size_t kMostKept = 512;
  char* text = icalcomponent_as_ical_string_r(zone);
  if (!text) return plausibleZone(zone);
  std::string key(text);
  std::free(text);
  static std::mutex mutex;
  static auto* verdicts = new std::unordered_map<std::string, bool>();  // never freed
  {
    std::lock_guard lock(mutex);
    if (const auto it = verdicts->find(key); it != verdicts->end()) return it->second;
  }
  const bool plausible = plausibleZone(zone);
  std::lock_guard lock(mutex);
  if (verdicts->size() < kMostKept) verdicts->emplace(std::move(key), plausible);
  return plausible;
}

}  // namespace

// Whether a file's own zone definitions change the clock no more often than real zones do (a few
// times a year). libical works out every change of a zone up to the year it is asked about, so a
// rule that repeats every minute would keep it busy for hours.
bool plausibleZones(icalcomponent* calendar) {
  for (icalcomponent* zone = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT);
       zone; zone = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT))
    if (!plausibleZoneKept(zone)) return false;
  return true;
}

}  // namespace norl::localcal::vdir
