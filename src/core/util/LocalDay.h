#pragma once

#include <unicode/calendar.h>

#include <cstdint>
#include <optional>

#include "core/util/Clock.h"

namespace norl {

// The day number of date in the calendar's time zone, so two dates fall on the same local day
// exactly when their numbers are equal; nothing when ICU cannot place the date.
[[nodiscard]] std::optional<int32_t> julianDay(const icu::Calendar& calendar, Date date);

}  // namespace norl
