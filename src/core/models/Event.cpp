/*
 * Stores events and their nested parts as JSON, carries edits from one copy of an event to
 * another, and derives search text, guest addresses and duration. An edit is expressed as two
 * EventFields snapshots, before and after; withChange applies just their difference to a target
 * that may have moved on meanwhile. Nested values such as attendees, the meeting note and
 * pendingBase have their own JSON pairs here, so a change to one of those also changes the stored
 * event.
 */
#include "core/models/Event.h"

#include <algorithm>
#include <cmath>

#include "core/models/Document.h"
#include "core/util/Text.h"

namespace norl {

static_assert(Document<Event>);

void toJson(JsonOut& out, const Attendee& a) {
  out.put("person", a.person).put("response", a.response).put("isMe", a.isMe);
}

void fromJson(const JsonIn& in, Attendee& a) {
  a.person = in.get<Person>("person");
  a.response = in.get<InviteResponse>("response");
  a.isMe = in.get<bool>("isMe");
}

void toJson(JsonOut& out, const MeetingNote& n) {
  out.put("id", n.id)
      .put("title", n.title)
      .put("date", n.date)
      .put("summary", n.summary)
      .put("url", n.url);
}

void fromJson(const JsonIn& in, MeetingNote& n) {
  n.id = in.get<std::string>("id");
  n.title = in.get<std::string>("title");
  n.date = in.get<Date>("date");
  n.summary = in.get<std::string>("summary");
  n.url = in.opt<std::string>("url");
}

// Values are given by position, and several neighbours share a type, so a swapped pair could
// compile unnoticed.
EventFields EventFields::of(const Event& e) {
  return EventFields{e.title,    e.start, e.end,       e.isAllDay,
                     e.location, e.notes, e.attendees, e.brief};
}

void toJson(JsonOut& out, const EventFields& f) {
  out.put("title", f.title)
      .put("start", f.start)
      .put("end", f.end)
      .put("isAllDay", f.isAllDay)
      .put("location", f.location)
      .put("notes", f.notes)
      .put("attendees", f.attendees)
      .put("brief", f.brief);
}

void fromJson(const JsonIn& in, EventFields& f) {
  f.title = in.get<std::string>("title");
  f.start = in.get<Date>("start");
  f.end = in.get<Date>("end");
  f.isAllDay = in.get<bool>("isAllDay");
  f.location = in.opt<std::string>("location");
  f.notes = in.opt<std::string>("notes");
  f.attendees = in.get<std::vector<Attendee>>("attendees");
  f.brief = in.opt<std::string>("brief");
}

namespace {

// The guests (the owner's own entries left out) by lower-cased address.
std::set<std::string> guestKeys(const std::vector<Attendee>& attendees) {
  std::set<std::string> out;
  for (const Attendee& a : attendees)
    if (!a.isMe) out.insert(text::toLower(a.person.email));
  return out;
}

}  // namespace

// Takes the target by value and returns the altered copy. Fields that are equal in both snapshots
// keep the target's value, so edits made there by someone else survive.
Event withChange(Event target, const EventFields& from, const EventFields& to) {
  if (from.title != to.title) target.title = to.title;
  // The three time fields move as one. If the edit stretches 10-11 to 10-12 while the target has
  // moved to 14-15, the result is 10-12; copying the end alone would give 14-12, ending before it
  // starts.
  if (from.start != to.start || from.end != to.end || from.isAllDay != to.isAllDay) {
    target.start = to.start;
    target.end = to.end;
    target.isAllDay = to.isAllDay;
  }
  // An absent location or note equals an empty one here, so switching between the two does not
  // overwrite the target. The brief below is compared strictly and does tell them apart.
  if (from.location.value_or("") != to.location.value_or("")) target.location = to.location;
  if (from.notes.value_or("") != to.notes.value_or("")) target.notes = to.notes;
  if (from.brief != to.brief) target.brief = to.brief;

  const std::set<std::string> before = guestKeys(from.attendees);
  const std::set<std::string> after = guestKeys(to.attendees);
  // Only the set of guests decides. A changed name, response or owner's entry alone leaves the
  // target's attendees untouched.
  if (before == after) return target;
  std::vector<Attendee> kept;
  std::set<std::string> listed;
  // Drops the guests that the edit removed and keeps the rest in order, including those added to
  // the target meanwhile and the owner's entries. Kept entries come from the target, so their
  // current responses survive.
  for (Attendee& a : target.attendees) {
    const std::string key = text::toLower(a.person.email);
    if (!a.isMe && before.contains(key) && !after.contains(key)) continue;
    listed.insert(key);
    kept.push_back(std::move(a));
  }
  // Adds the guests that are new in the edit. One already in the earlier snapshot but gone from
  // the target was removed there, and is not brought back. From {A, B} to {B, C} on a target {A,
  // B, D} gives {B, D, C}. Updating listed as it goes also stops a guest repeated in the edit from
  // being added twice.
  for (const Attendee& a : to.attendees) {
    const std::string key = text::toLower(a.person.email);
    if (a.isMe || before.contains(key) || listed.contains(key)) continue;
    listed.insert(key);
    kept.push_back(a);
  }
  target.attendees = std::move(kept);
  return target;
}

Event::Event(std::string id, std::string calendarId, std::string providerId, std::string title,
             Date start, Date end, bool isAllDay, std::vector<Attendee> attendees,
             std::optional<std::string> joinURL, bool isHold)
    : id(std::move(id)),
      calendarId(std::move(calendarId)),
      providerId(std::move(providerId)),
      title(std::move(title)),
      start(start),
      end(end),
      isAllDay(isAllDay),
      attendees(std::move(attendees)),
      joinURL(std::move(joinURL)),
      isHold(isHold) {}

std::string Event::searchText() const {
  std::string text = title + " " + location.value_or("") + " " + notes.value_or("");
  for (const Attendee& a : attendees) text += " " + a.person.name + " " + a.person.email;
  return text;
}

// Keeps addresses as stored, unlike guestKeys, so two spellings that differ in case are two
// entries.
std::set<std::string> Event::guestEmails() const {
  std::set<std::string> emails;
  for (const Attendee& a : attendees)
    if (!a.isMe) emails.insert(a.person.email);
  return emails;
}

int64_t Event::durationMinutes() const {
  // Truncates toward zero: 90 seconds give 1, and an end 90 seconds before the start gives -1.
  const double minutes = std::trunc((toSeconds(end) - toSeconds(start)) / 60.0);
  // Dates far outside any calendar would overflow the integer: clamp them.
  if (std::isnan(minutes)) return 0;
  // Just under the largest int64_t, about 9.22e18, so the cast stays in range even for infinite
  // input. NaN has to be handled before this, because clamping would let it through to the cast.
  constexpr double kLimit = 9.2e18;
  return static_cast<int64_t>(std::clamp(minutes, -kLimit, kLimit));
}

void toJson(JsonOut& out, const Event& e) {
  out.put("id", e.id)
      .put("calendarId", e.calendarId)
      .put("providerId", e.providerId)
      .put("title", e.title)
      .put("start", e.start)
      .put("end", e.end)
      .put("isAllDay", e.isAllDay)
      .put("location", e.location)
      .put("notes", e.notes)
      .put("attendees", e.attendees)
      .put("organizer", e.organizer)
      .put("joinURL", e.joinURL)
      .put("myResponse", e.myResponse)
      .put("isHold", e.isHold)
      .put("heldBy", e.heldBy)
      .put("brief", e.brief)
      .put("meetingNote", e.meetingNote)
      .put("externalEventId", e.externalEventId)
      .put("awaitingApproval", e.awaitingApproval)
      .put("pendingReason", e.pendingReason)
      .put("pendingResponse", e.pendingResponse)
      .put("pendingReplaces", e.pendingReplaces)
      .put("pendingBase", e.pendingBase)
      .put("awaitingServer", e.awaitingServer)
      .put("serverRefusal", e.serverRefusal);
}

void fromJson(const JsonIn& in, Event& e) {
  e.id = in.get<std::string>("id");
  e.calendarId = in.get<std::string>("calendarId");
  e.providerId = in.get<std::string>("providerId");
  e.title = in.get<std::string>("title");
  e.start = in.get<Date>("start");
  e.end = in.get<Date>("end");
  e.isAllDay = in.get<bool>("isAllDay");
  e.location = in.opt<std::string>("location");
  e.notes = in.opt<std::string>("notes");
  e.attendees = in.get<std::vector<Attendee>>("attendees");
  e.organizer = in.opt<Person>("organizer");
  e.joinURL = in.opt<std::string>("joinURL");
  e.myResponse = in.opt<InviteResponse>("myResponse");
  e.isHold = in.get<bool>("isHold");
  e.heldBy = in.opt<Actor>("heldBy");
  e.brief = in.opt<std::string>("brief");
  e.meetingNote = in.opt<MeetingNote>("meetingNote");
  e.externalEventId = in.opt<std::string>("externalEventId");
  // Read as an optional bool, so absent stays distinct from false; awaitingServer works the same
  // way.
  e.awaitingApproval = in.opt<bool>("awaitingApproval");
  e.pendingReason = in.opt<std::string>("pendingReason");
  e.pendingResponse = in.opt<InviteResponse>("pendingResponse");
  e.pendingReplaces = in.opt<std::string>("pendingReplaces");
  // Nested snapshot of the kind withChange compares, read through the EventFields overload above.
  e.pendingBase = in.opt<EventFields>("pendingBase");
  e.awaitingServer = in.opt<bool>("awaitingServer");
  e.serverRefusal = in.opt<std::string>("serverRefusal");
}

}  // namespace norl
