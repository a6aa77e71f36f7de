#include "core/models/Event.h"

#include <algorithm>
#include <cmath>

#include "core/models/Document.h"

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

std::set<std::string> Event::guestEmails() const {
  std::set<std::string> emails;
  for (const Attendee& a : attendees)
    if (!a.isMe) emails.insert(a.person.email);
  return emails;
}

int64_t Event::durationMinutes() const {
  const double minutes = std::trunc((toSeconds(end) - toSeconds(start)) / 60.0);
  // Dates far outside any calendar would overflow the integer: clamp them.
  if (std::isnan(minutes)) return 0;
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
      .put("pendingReplaces", e.pendingReplaces);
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
  e.awaitingApproval = in.opt<bool>("awaitingApproval");
  e.pendingReason = in.opt<std::string>("pendingReason");
  e.pendingResponse = in.opt<InviteResponse>("pendingResponse");
  e.pendingReplaces = in.opt<std::string>("pendingReplaces");
}

}  // namespace norl
