#pragma once

#include <libical/ical.h>

#include <ctime>
#include <optional>

namespace norl::localcal::vdir {

// Times of iCalendar values: wall times, zones and this computer's clock, as seconds since 1970.

constexpr double kDay = 86400.0;

// A time value with its zone attached (none: floating, or UTC when written with "Z").
struct ZonedTime {
  icaltimetype time = icaltime_null_time();
  icaltimezone* zone = nullptr;
  // Where the file's own definition (zone) of a known zone name has no rule: before coveredFrom
  // or from coveredTo on (wall seconds), times of this zone read the known zone. Files cut their
  // definitions short (the two changes around an event's first date), and a series runs on past
  // them.
  icaltimezone* known = nullptr;
  double coveredFrom = 0;
  double coveredTo = 0;
};

// The zone that reads a wall time of zt's clock: its own definition, or the known zone of the
// same name where that definition has no rule.
[[nodiscard]] icaltimezone* zoneAtWall(const ZonedTime& zt, const icaltimetype& wall);
// The same for a moment (seconds since 1970).
[[nodiscard]] icaltimezone* zoneAtMoment(const ZonedTime& zt, double seconds);

// The start and length of an event component.
struct Span {
  ZonedTime start;
  double startEpoch = 0;
  double seconds = 0;   // timed events: the exact length, after `nominalDays`
  int nominalDays = 0;  // timed events: days of a DURATION, each as long as the clock says
  int days = 0;         // all-day events
  bool allDay = false;
};

[[nodiscard]] double localToEpoch(int year, int month, int day, int hour, int minute, int second);
[[nodiscard]] double wallSeconds(const icaltimetype& t);
[[nodiscard]] icaltimetype wallFromTm(const std::tm& tm, bool date);
[[nodiscard]] icaltimetype wallFromSeconds(double seconds, bool date);
[[nodiscard]] bool sameWall(const icaltimetype& a, const icaltimetype& b);
[[nodiscard]] long long dayKey(const icaltimetype& t);
[[nodiscard]] int utcOffsetAt(icaltimezone* zone, double seconds);
[[nodiscard]] double zonedEpoch(const icaltimetype& t, icaltimezone* zone);
// The zone a time property names: the file's own definition, or the known zone of that name
// where the file's definition has no rule for `value`.
[[nodiscard]] icaltimezone* resolveZone(icalcomponent* calendar, icalproperty* prop,
                                        const icaltimetype& value);
// The zone of a time property with the known zone it falls back to (zone and known of ZonedTime).
void attachZone(ZonedTime& zt, icalcomponent* calendar, icalproperty* prop);
[[nodiscard]] double epochOf(const ZonedTime& zt);
[[nodiscard]] icaltimetype wallAt(double seconds, const ZonedTime& like);
[[nodiscard]] double placeWall(icaltimetype wall, const ZonedTime& like);
[[nodiscard]] ZonedTime zonedValue(icalcomponent* calendar, icalproperty* prop, icaltimetype value);
[[nodiscard]] std::optional<ZonedTime> propertyTime(icalcomponent* calendar, icalcomponent* event,
                                                    icalproperty_kind kind);
[[nodiscard]] std::optional<Span> spanOf(icalcomponent* calendar, icalcomponent* event);
[[nodiscard]] double dayAfter(const icaltimetype& date, int days);
[[nodiscard]] double endOf(const Span& span, double start);
[[nodiscard]] double reach(const Span& span);

}  // namespace norl::localcal::vdir
