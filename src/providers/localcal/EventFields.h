#pragma once

#include <libical/ical.h>

#include <optional>
#include <set>
#include <string>

#include "providers/localcal/EventTimes.h"
#include "providers/localcal/LocalCalendarStore.h"

namespace norl::localcal::vdir {

// What an event component says apart from its times: title, place, notes, people.
[[nodiscard]] std::optional<std::string> textProperty(icalcomponent* event, icalproperty_kind kind);
[[nodiscard]] ParticipantStatus statusOf(icalproperty* prop);
[[nodiscard]] LocalParticipant participantOf(icalproperty* prop,
                                             const std::set<std::string>& owners);
[[nodiscard]] bool isRecurring(icalcomponent* master);
// The SEQUENCE of a version of an event (0 when it has none).
[[nodiscard]] int sequenceOf(icalcomponent* event);
[[nodiscard]] LocalEvent about(icalcomponent* event, const std::set<std::string>& owners);
void placeAt(LocalEvent& e, const Span& span, double start);
[[nodiscard]] LocalEvent describe(icalcomponent* event, const Span& span, double start,
                                  const std::set<std::string>& owners);

}  // namespace norl::localcal::vdir
