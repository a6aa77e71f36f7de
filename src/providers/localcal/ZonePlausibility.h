/*
 * Screens a calendar's own VTIMEZONE definitions for implausibly frequent clock changes.
 */
#pragma once

#include <libical/ical.h>

namespace norl::localcal::vdir {

// Also true when the calendar defines no zone.
[[nodiscard]] bool plausibleZones(icalcomponent* calendar);

}  // namespace norl::localcal::vdir
