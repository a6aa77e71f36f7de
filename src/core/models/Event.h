#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models/Actor.h"
#include "core/models/Person.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// An answer to an invitation.
enum class InviteResponse { accepted, declined, tentative, needsAction };

template <>
struct EnumNames<InviteResponse> {
  static constexpr std::array values{
      std::pair{InviteResponse::accepted, std::string_view("accepted")},
      std::pair{InviteResponse::declined, std::string_view("declined")},
      std::pair{InviteResponse::tentative, std::string_view("tentative")},
      std::pair{InviteResponse::needsAction, std::string_view("needsAction")}};
};

// One guest of an event.
struct Attendee {
  Person person;
  InviteResponse response = InviteResponse::needsAction;
  bool isMe = false;  // the owner's own entry

  friend bool operator==(const Attendee&, const Attendee&) = default;
};

void toJson(JsonOut& out, const Attendee& a);
void fromJson(const JsonIn& in, Attendee& a);

// Notes of a meeting from a meeting-notes service.
struct MeetingNote {
  std::string id;  // the note's id at the notes service
  std::string title;
  Date date{};
  std::string summary;
  std::optional<std::string> url;

  friend bool operator==(const MeetingNote&, const MeetingNote&) = default;
};

void toJson(JsonOut& out, const MeetingNote& n);
void fromJson(const JsonIn& in, MeetingNote& n);

struct Event;

// The fields of an event that a change writes (what the owner or an agent edits). A change is
// told by comparing two of them, and carried over to another copy of the event by withChange().
struct EventFields {
  std::string title;
  Date start{};
  Date end{};
  bool isAllDay = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::vector<Attendee> attendees;
  std::optional<std::string> brief;

  [[nodiscard]] static EventFields of(const Event& event);
  friend bool operator==(const EventFields&, const EventFields&) = default;
};

void toJson(JsonOut& out, const EventFields& f);
void fromJson(const JsonIn& in, EventFields& f);

// One calendar event, possibly carrying an agent's answer or invitation that waits for approval.
struct Event {
  static constexpr std::string_view kind = "event";

  std::string id;
  std::string calendarId;
  std::string providerId;  // empty until the event is at its provider
  std::string title;
  Date start{};
  Date end{};
  bool isAllDay = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::vector<Attendee> attendees;
  std::optional<Person> organizer;
  std::optional<std::string> joinURL;
  std::optional<InviteResponse> myResponse;
  bool isHold = false;
  std::optional<Actor> heldBy;
  std::optional<std::string> brief;
  std::optional<MeetingNote> meetingNote;
  std::optional<std::string> externalEventId;
  // Stored form of pendingApproval(); written only as true or absent, a stored false kept as read.
  std::optional<bool> awaitingApproval;
  std::optional<std::string> pendingReason;
  std::optional<InviteResponse> pendingResponse;
  std::optional<std::string> pendingReplaces;  // the event a held change replaces
  // On a held change of a stored event: that event's fields as the agent found them, so that
  // approving it sends only what the agent changed.
  std::optional<EventFields> pendingBase;
  // A new event its calendar's server has not confirmed yet (a try met a passing fault): kept
  // under its own id, which also names it at the server, and sent again until the server takes
  // it. Written only as true or absent.
  std::optional<bool> awaitingServer;
  // Why the server refused such an event for good; it is then no longer sent.
  std::optional<std::string> serverRefusal;

  Event() = default;
  Event(std::string id, std::string calendarId, std::string providerId, std::string title,
        Date start, Date end, bool isAllDay, std::vector<Attendee> attendees,
        std::optional<std::string> joinURL, bool isHold);

  [[nodiscard]] std::optional<std::string> parentId() const { return calendarId; }
  [[nodiscard]] double sortKey() const { return toSeconds(start); }
  // Title, location, notes and each attendee's name and address, joined by single spaces.
  [[nodiscard]] std::string searchText() const;

  [[nodiscard]] bool pendingApproval() const { return awaitingApproval.value_or(false); }
  void setPendingApproval(bool pending) {
    awaitingApproval = pending ? std::optional<bool>(true) : std::nullopt;
  }
  [[nodiscard]] bool waitsForServer() const { return awaitingServer.value_or(false); }
  void setWaitsForServer(bool waits) {
    awaitingServer = waits ? std::optional<bool>(true) : std::nullopt;
  }
  // Addresses of the guests other than the owner, as stored.
  [[nodiscard]] std::set<std::string> guestEmails() const;
  // Whole minutes from start to end, truncated toward zero.
  [[nodiscard]] int64_t durationMinutes() const;
};

void toJson(JsonOut& out, const Event& e);
void fromJson(const JsonIn& in, Event& e);

// target with every field that differs between from and to set as in to. Guests go one by one
// (those to added are added, those it dropped are dropped), so a guest target gained elsewhere
// stays; fields from and to agree on keep target's values.
[[nodiscard]] Event withChange(Event target, const EventFields& from, const EventFields& to);

}  // namespace norl

template <>
struct std::hash<norl::Attendee> {
  size_t operator()(const norl::Attendee& a) const noexcept {
    size_t h = std::hash<norl::Person>{}(a.person);
    h ^= static_cast<size_t>(a.response) * 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (a.isMe ? 0x51ed27ULL : 0);
  }
};

template <>
struct std::hash<norl::MeetingNote> {
  size_t operator()(const norl::MeetingNote& n) const noexcept {
    size_t h = 0;
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(n.id));
    mix(std::hash<std::string>{}(n.title));
    mix(std::hash<double>{}(norl::toSeconds(n.date)));
    mix(std::hash<std::string>{}(n.summary));
    mix(n.url ? 1 : 0);
    if (n.url) mix(std::hash<std::string>{}(*n.url));
    return h;
  }
};
