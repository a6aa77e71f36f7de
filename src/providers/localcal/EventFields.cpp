/*
 * Reads the parts of a libical event that do not depend on its times and joins them with the times
 * of one occurrence. describe takes the texts, link and people from about, then has placeAt set
 * the dates; attendees and the organizer are both read through participantOf. Values are copied
 * into the results, which therefore do not depend on libical's memory.
 */
#include "providers/localcal/EventFields.h"

#include "core/util/Text.h"

namespace norl::localcal::vdir {

// Reads the first property of this kind; nullopt means there is none or it has no value, which
// keeps absent apart from empty.
std::optional<std::string> textProperty(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* prop = icalcomponent_get_first_property(event, kind);
  if (!prop) return std::nullopt;
  const char* value = nullptr;
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
      value = icalproperty_get_summary(prop);
      break;
    case ICAL_LOCATION_PROPERTY:
      value = icalproperty_get_location(prop);
      break;
    case ICAL_DESCRIPTION_PROPERTY:
      value = icalproperty_get_description(prop);
      break;
    default:
      // Other kinds come back in iCalendar text form, where the getters above give plain text.
      value = icalproperty_get_value_as_string(prop);
      break;
  }
  if (!value) return std::nullopt;
  return std::string(value);
}

// A missing PARTSTAT and an unlisted one both give unknown, not pending.
ParticipantStatus statusOf(icalproperty* prop) {
  icalparameter* param = icalproperty_get_first_parameter(prop, ICAL_PARTSTAT_PARAMETER);
  if (!param) return ParticipantStatus::unknown;
  switch (icalparameter_get_partstat(param)) {
    case ICAL_PARTSTAT_NEEDSACTION:
      return ParticipantStatus::pending;
    case ICAL_PARTSTAT_ACCEPTED:
      return ParticipantStatus::accepted;
    case ICAL_PARTSTAT_DECLINED:
      return ParticipantStatus::declined;
    case ICAL_PARTSTAT_TENTATIVE:
      return ParticipantStatus::tentative;
    case ICAL_PARTSTAT_DELEGATED:
      return ParticipantStatus::delegated;
    case ICAL_PARTSTAT_COMPLETED:
      return ParticipantStatus::completed;
    case ICAL_PARTSTAT_INPROCESS:
      return ParticipantStatus::inProcess;
    default:
      return ParticipantStatus::unknown;
  }
}

LocalParticipant participantOf(icalproperty* prop, const std::set<std::string>& owners) {
  LocalParticipant p;
  if (const char* v = icalproperty_get_value_as_string(prop)) p.url = v;
  if (icalparameter* cn = icalproperty_get_first_parameter(prop, ICAL_CN_PARAMETER))
    if (const char* name = icalparameter_get_cn(cn)) p.name = std::string(name);
  p.status = statusOf(prop);
  if (text::asciiLower(p.url).rfind("mailto:", 0) == 0)
    p.isCurrentUser = owners.count(text::asciiLower(p.url.substr(7))) > 0;
  return p;
}

int sequenceOf(icalcomponent* event) {
  icalproperty* seq = icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY);
  return seq ? icalproperty_get_sequence(seq) : 0;
}

// A null master counts as not recurring, and an RDATE without an RRULE is enough.
bool isRecurring(icalcomponent* master) {
  return master && (icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
                    icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY));
}

// What the component that describes an occurrence (the master, or a changed occurrence) says
// of it, apart from its times.
LocalEvent about(icalcomponent* event, const std::set<std::string>& owners) {
  LocalEvent e;
  e.title = textProperty(event, ICAL_SUMMARY_PROPERTY);
  e.location = textProperty(event, ICAL_LOCATION_PROPERTY);
  e.notes = textProperty(event, ICAL_DESCRIPTION_PROPERTY);
  if (icalproperty* url = icalcomponent_get_first_property(event, ICAL_URL_PROPERTY))
    if (const char* v = icalproperty_get_url(url)) e.url = std::string(v);
  // The position of this walk is kept inside the component, so the loop body must not search event
  // for other properties; participantOf touches only p.
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY))
    e.attendees.push_back(participantOf(p, owners));
  if (icalproperty* org = icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY))
    e.organizer = participantOf(org, owners);
  return e;
}

// start belongs to the occurrence being placed and may differ from span.startEpoch. An all-day
// span with days = 1 starting on 10 March ends at local midnight on 11 March.
void placeAt(LocalEvent& e, const Span& span, double start) {
  e.isAllDay = span.allDay;
  e.startDate = dateFromSeconds(start);
  e.endDate = dateFromSeconds(endOf(span, start));
}

// Fills an occurrence from the component that describes it.
LocalEvent describe(icalcomponent* event, const Span& span, double start,
                    const std::set<std::string>& owners) {
  LocalEvent e = about(event, owners);
  placeAt(e, span, start);
  return e;
}

}  // namespace norl::localcal::vdir
