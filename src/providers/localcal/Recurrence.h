#pragma once

#include <libical/ical.h>

#include <optional>
#include <vector>

#include "providers/localcal/EventTimes.h"
#include "providers/localcal/ExpansionBudget.h"

namespace norl::localcal::vdir {

// An original start of a series: seconds since 1970, and the wall time (or date) the series
// counts it by.
struct Candidate {
  double epoch;
  icaltimetype wall;
  std::optional<double> end;  // an RDATE period's own end
};

[[nodiscard]] icalrecurrencetype ruleOf(icalproperty* rrule);
[[nodiscard]] std::optional<double> periodEnd(icalcomponent* calendar, icalproperty* rdate,
                                              const icaldatetimeperiodtype& rd, double start);
[[nodiscard]] std::optional<std::vector<Candidate>> originalStarts(icalcomponent* calendar,
                                                                   icalcomponent* master,
                                                                   const Span& span, double lead,
                                                                   double to, Budget& budget);

}  // namespace norl::localcal::vdir
