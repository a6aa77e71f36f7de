#pragma once

#include <libical/ical.h>

#include <optional>
#include <vector>

#include "providers/localcal/EventTimes.h"

namespace norl::localcal::vdir {

// Changed and cancelled occurrences of a series, and which instance each stands for.

// A changed occurrence of a series.
struct Change {
  icalcomponent* comp = nullptr;
  double original = 0;  // the original start it replaces
  long long key = 0;    // which instance it replaces (see occurrenceKey)
  icaltimetype wall{};  // its original start on the series' clock
  bool future = false;  // RANGE=THISANDFUTURE: the later instances follow it too
};

[[nodiscard]] std::optional<double> recurrenceIdOf(icalcomponent* calendar, icalcomponent* event);
[[nodiscard]] bool isCancelled(icalcomponent* event);
[[nodiscard]] long long occurrenceKey(bool allDay, double epoch, const icaltimetype& wall);
[[nodiscard]] std::optional<Change> changeOf(icalcomponent* calendar, icalcomponent* event,
                                             const Span* master);
// Of several changed occurrences of the series that name one instance, keeps the one with the
// highest SEQUENCE (the later one of equals) and moves the others to `superseded`.
void keepLatestChanges(icalcomponent* calendar, icalcomponent* master,
                       std::vector<icalcomponent*>& overrides,
                       std::vector<icalcomponent*>& superseded);
[[nodiscard]] bool replaces(icalcomponent* calendar, icalcomponent* change, icalcomponent* master,
                            double original);

}  // namespace norl::localcal::vdir
