/*
 * Turns one parsed series into its single occurrences within a time window, under a step budget.
 */
#pragma once

#include <libical/ical.h>

#include <set>
#include <string>
#include <vector>

#include "providers/localcal/ExpansionBudget.h"
#include "providers/localcal/LocalCalendarStore.h"

namespace norl::localcal {
struct Series;
}

namespace norl::localcal::vdir {

// Appends to `out` unsorted, changed occurrences before generated ones; a false return can leave
// some already appended.
[[nodiscard]] bool expand(icalcomponent* calendar, const Series& s, double from, double to,
                          const std::set<std::string>& owners, Budget& budget,
                          std::vector<LocalEvent>& out);

}  // namespace norl::localcal::vdir
