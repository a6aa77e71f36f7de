#pragma once

// Day arithmetic in the user's current calendar and time zone, taken afresh at each call.

#include <optional>

#include "core/util/Clock.h"

namespace norl {

// The first moment of the day of `date` (the next valid time when midnight is skipped).
[[nodiscard]] Date startOfDay(Date date);
// `date` moved by whole calendar days, its wall time kept; unchanged when ICU cannot say.
[[nodiscard]] Date addDays(Date date, int days);
// Whether both fall on the same calendar day.
[[nodiscard]] bool sameCalendarDay(Date a, Date b);
// The wall-clock hour (0-23) of `date`; none when ICU cannot say.
[[nodiscard]] std::optional<int> hourOfDay(Date date);

}  // namespace norl
