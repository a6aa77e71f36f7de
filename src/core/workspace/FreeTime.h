#pragma once

// Free stretches of the owner's working days between busy events: the arithmetic behind
// Workspace::freeSlots, kept apart so it can be checked against any calendar and time zone.

#include <cstdint>
#include <vector>

#include <unicode/uversion.h>

#include "core/models/Event.h"
#include "core/util/Clock.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace norl {

struct FreeSlot {
  Date start{};
  Date end{};
  friend bool operator==(const FreeSlot&, const FreeSlot&) = default;
};

struct FreeTime {
  // The longest range searched: a year and a day.
  static constexpr double maxRangeSeconds = 366.0 * 86400.0;
  // The most slots one search returns; the search stops once it has this many.
  static constexpr size_t maxSlots = 1000;

  // Slots of at least `minutes` (clamped to 1 ... the longest range) inside each working day of
  // [from, to): working days are the days the calendar does not count as weekend, from the wall
  // clock hour dayStartHour to dayEndHour (both clamped to 0 ... 24; 24 is the next midnight), in
  // the calendar's time zone. All-day events and declined invitations are not busy; busy events
  // that overlap or touch merge. At most `limit` slots (capped at maxSlots), in time order.
  // Raises WorkspaceError::invalid when the range is longer than maxRangeSeconds.
  [[nodiscard]] static std::vector<FreeSlot> slots(const std::vector<Event>& events, Date from,
                                                   Date to, int64_t minutes, int64_t dayStartHour,
                                                   int64_t dayEndHour,
                                                   const icu::Calendar& calendar,
                                                   size_t limit = maxSlots);
};

}  // namespace norl
