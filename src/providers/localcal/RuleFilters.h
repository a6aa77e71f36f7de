#pragma once

#include <libical/ical.h>

namespace norl::localcal::vdir {

// The BY parts of a recurrence rule checked against a wall time, and the shapes of rule that
// libical walks too slowly.
[[nodiscard]] bool allowedByRule(const icalrecurrencetype& rule, const icaltimetype& t);
[[nodiscard]] bool hasByParts(const icalrecurrencetype& r);
[[nodiscard]] bool sparseFineRule(const icalrecurrencetype& r);

}  // namespace norl::localcal::vdir
