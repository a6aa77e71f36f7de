#include "providers/localcal/ZonePlausibility.h"

#include <map>

namespace norl::localcal::vdir {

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

}  // namespace norl::localcal::vdir
