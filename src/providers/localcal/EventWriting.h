/*
 * These helpers turn a changed event back into libical data: applyChange edits an event in place
 * by way of removeAll and timeLike, while newCalendar and textOf begin a calendar and turn one
 * into text.
 */
#pragma once

#include <libical/ical.h>

#include <optional>
#include <string>

#include "providers/localcal/EventTimes.h"
#include "providers/localcal/LocalCalendarStore.h"
#include "providers/localcal/ParsedFile.h"

namespace norl::localcal::vdir {

// Writing events back: times in the zone the event started in, the zones they need, the fields
// the store may change.
[[nodiscard]] icaltimetype utcTime(double seconds);
void removeAll(icalcomponent* event, icalproperty_kind kind);
// Gives a property that belongs to no component yet, so the caller must add it to one. For a zoned
// start the call may also add a VTIMEZONE to `calendar`.
[[nodiscard]] icalproperty* timeLike(icalproperty* (*make)(icaltimetype), icalcomponent* calendar,
                                     const ZonedTime& masterStart, double seconds,
                                     const std::optional<icaltimetype>& wall = std::nullopt);
[[nodiscard]] icalproperty* newRecurrenceId(icaltimetype t);
[[nodiscard]] icalproperty* newExdate(icaltimetype t);
bool applyChange(icalcomponent* calendar, icalcomponent* source, icalcomponent* event,
                 const LocalEvent& change, double now);
[[nodiscard]] ComponentPtr newCalendar();
[[nodiscard]] std::string textOf(icalcomponent* cal);
[[nodiscard]] std::optional<icaltimetype> instanceWall(icalcomponent* calendar,
                                                       icalcomponent* master, const Span& span,
                                                       double original);
[[nodiscard]] size_t eventCount(icalcomponent* cal);

}  // namespace norl::localcal::vdir
