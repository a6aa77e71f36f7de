// Calendar actions: reads of the shown calendars, holds, invite answers, event saves and deletes,
// and the approval flow for an agent's answers and invitations; free time between events.

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <memory>

#include "core/models/AgentRecord.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/CalendarProvider.h"
#include "core/sync/ProviderError.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// Carries calendar changes by the owner and by agents to both the account's provider and the local
// store. A change made for an actor opens an agent turn, passes checkAgent, tells the provider if
// there is one, then writes the store and records an activity entry, so an error thrown by the
// provider leaves the stored event as it was. An agent's answer or invitation can stop before the
// provider: it is stored as pending, and approveEvent or discardEvent settles it later. Free time
// is computed from the same events() read that lists the enabled calendars.
constexpr double kLookBack = 172800;  // events may start up to two days before a range
constexpr std::string_view kApproveEveryInvite =
    "You asked to approve every invite before it leaves";

std::string inQuotes(std::string_view title) {
  return "\u201C" + std::string(title) + "\u201D";
}

std::string eventTarget(std::string_view id) {
  return "event:" + std::string(id);
}

// "Monday 14:30" in the owner's locale and time zone.
std::string weekdayAndTime(Date date) {
  UErrorCode status = U_ZERO_ERROR;
  // No zone is set on the format, so ICU's default one applies. If the format cannot be built the
  // text stays empty, and the caller's activity line merely lacks its time.
  icu::SimpleDateFormat format(icu::UnicodeString("EEEE HH:mm"), icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString out;
  // ICU dates are milliseconds since the epoch while toSeconds gives seconds, so 1.5 becomes 1500.
  format.format(toSeconds(date) * 1000.0, out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

// Leaves out the owner's own attendee entry, so the result is empty when nobody else is invited.
std::string guestNames(const Event& event) {
  std::string out;
  for (const auto& a : event.attendees) {
    if (a.isMe) continue;
    if (!out.empty()) out += ", ";
    out += a.person.displayName();
  }
  return out;
}

// The owner's answer is kept twice, on the event and on the owner's attendee entry; both must
// change together or the guest list would contradict myResponse.
void answerAs(Event& event, InviteResponse response) {
  event.myResponse = response;
  for (auto& a : event.attendees)
    if (a.isMe) a.response = response;
}

// Ends a held answer, whose marks sit on the real event. It does not touch pendingReplaces and
// pendingBase, which belong to held invitations; approveEvent resets those itself.
void clearPending(Event& event) {
  event.setPendingApproval(false);
  event.pendingReason.reset();
  event.pendingResponse.reset();
  event.heldBy.reset();
}

}  // namespace

// The order is the one the store returns, and createHold relies on it by taking the first calendar
// as its default.
std::vector<CalendarInfo> Workspace::enabledCalendars() const {
  std::vector<CalendarInfo> out;
  for (auto& c : store_.all<CalendarInfo>(true))
    if (c.enabled) out.push_back(std::move(c));
  return out;
}

// Returns the events of enabled calendars that overlap the range, ordered by start. Pending events
// are not filtered out, so a held copy can appear beside the event it would replace.
std::vector<Event> Workspace::events(Date from, Date to) const {
  std::set<std::string, std::less<>> enabled;
  for (const auto& c : enabledCalendars()) enabled.insert(c.id);
  std::vector<Event> out;
  // The store selects by start alone, so the read begins early and the overlap is tested here.
  // With from at 1,000,000 the read begins at 827,200: an event from 900,000 to 1,000,500 is kept,
  // while one ending at exactly 1,000,000, or starting at exactly `to`, is dropped.
  for (auto& e : store_.range<Event>(toSeconds(from) - kLookBack, toSeconds(to)))
    if (enabled.contains(e.calendarId) && e.end > from && e.start < to) out.push_back(std::move(e));
  // The store reads them in order of their start (their sort key) already; sorting moves each
  // event (a few hundred bytes) many times over.
  const auto earlier = [](const Event& a, const Event& b) { return a.start < b.start; };
  if (!std::is_sorted(out.begin(), out.end(), earlier))
    std::stable_sort(out.begin(), out.end(), earlier);
  return out;
}

// Null when the calendar or its account is not stored, or when the account has no calendar
// provider. Callers take null to mean that the change is made in the local store only.
std::shared_ptr<CalendarProvider> Workspace::calendarProvider(std::string_view calendarId) const {
  const auto calendar = store_.get<CalendarInfo>(calendarId);
  if (!calendar) return nullptr;
  const auto owner = account(calendar->accountId);
  if (!owner) return nullptr;
  const auto providers = registry_.calendars(*owner);
  return providers.empty() ? nullptr : providers.front();
}

Event Workspace::createHold(const std::optional<std::string>& calendarId, const std::string& title,
                            Date start, Date end, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, false, 1);
  std::optional<CalendarInfo> calendar;
  if (calendarId) calendar = store_.get<CalendarInfo>(*calendarId);
  // An id that matches no stored calendar is treated like a missing id: the hold goes to the first
  // enabled calendar, and the call fails only when there is none.
  if (!calendar) {
    auto enabled = enabledCalendars();
    if (enabled.empty()) throw WorkspaceError::notFound("no calendar");
    calendar = std::move(enabled.front());
  }

  Event hold(newId(), calendar->id, "", title, start, end, false, {}, std::nullopt, true);
  hold.heldBy = actor;
  if (const auto provider = calendarProvider(calendar->id)) {
    // The event that comes back replaces the local one, so the hold marks are set again on
    // whatever was returned. A lasting provider error is thrown from here, before anything is
    // stored.
    hold = createAtProvider(*provider, hold);
    hold.isHold = true;
    hold.heldBy = actor;
  }
  store_.save(hold);
  recordActivity(actor, ActivityKind::change,
                 actor.label() + " put a hold " + inQuotes(title) + " on " + weekdayAndTime(start),
                 eventTarget(hold.id), UndoPayload::deleteEvent(hold.id));
  return hold;
}

// Returns the reason when the answer was held for the owner, and nothing when it was carried out.
std::optional<std::string> Workspace::respond(std::string_view eventId, InviteResponse response,
                                              const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, true, 1);
  if (const auto* agent = actor.asAgent()) {
    if (const auto record = store_.get<AgentRecord>(agent->id);
        record && record->level < AgentLevel::send)
      throw WorkspaceError::notAllowed(record->name + " cannot answer invites at the " +
                                       std::string(title(record->level)) + " level");
  }
  const auto event = store_.get<Event>(eventId);
  if (!event) throw WorkspaceError::notFound("event " + std::string(eventId));
  const std::string answer(enumText(response));

  if (actor.isAgent() && store_.settings().rules.askBeforeSend) {
    const std::string reason(kApproveEveryInvite);
    // The marks go on the event itself, not on a copy, and myResponse keeps its old value until
    // the owner approves. The provider is not called on this path.
    store_.update<Event>(eventId, [&](Event& e) {
      e.setPendingApproval(true);
      e.pendingReason = reason;
      e.pendingResponse = response;
      e.heldBy = actor;
    });
    recordActivity(actor, ActivityKind::held,
                   actor.label() + " wanted to answer " + answer + " to " + inQuotes(event->title) +
                       ". Held: " + reason,
                   eventTarget(event->id));
    return reason;
  }

  // The provider comes first: if it throws, the stored answer does not change and no activity
  // claims that one was sent.
  if (const auto provider = calendarProvider(event->calendarId))
    provider->respond(*event, response, store_);
  store_.update<Event>(eventId, [&](Event& e) { answerAs(e, response); });
  recordActivity(actor, ActivityKind::send,
                 actor.label() + " answered " + answer + " to " + inQuotes(event->title),
                 eventTarget(event->id));
  return std::nullopt;
}

// Creates the event at its provider, but lets a temporary failure pass by returning the event
// marked as waiting for the server. Other provider errors reach the caller. Nothing is stored
// here, so the caller must save the returned event or the mark is lost.
Event Workspace::createAtProvider(CalendarProvider& provider, Event event) {
  try {
    return provider.save(event, true, store_);
  } catch (const ProviderError& e) {
    if (!e.temporary()) throw;
    Log::calendar.info(
        "Event %{public}s is not at its calendar yet, trying again later: %{public}s", event.id,
        e.what());
  }
  // A waiting event has no identity at the server yet. saveEvent reads the waiting mark later to
  // choose creation over an update.
  event.providerId.clear();
  event.setWaitsForServer(true);
  event.serverRefusal.reset();
  return event;
}

// Collects the owner's addresses, everyone the owner has written to, and the senders in
// conversations where the owner has written. Someone who wrote but never got a reply is not added
// by their own message.
std::set<std::string> Workspace::knownPeople() const {
  std::set<std::string> known = myEmails();
  const auto messages = store_.all<Message>(true);
  std::set<std::string> ownerThreads;
  for (const auto& m : messages) {
    if (!m.isFromMe) continue;
    ownerThreads.insert(m.conversationId);
    for (const auto& p : m.to) known.insert(p.email);
    for (const auto& p : m.cc) known.insert(p.email);
  }
  // This needs a second pass, because the owner's message may come after the sender's in the list
  // and ownerThreads is complete only once the first pass ends.
  for (const auto& m : messages)
    if (ownerThreads.contains(m.conversationId)) known.insert(m.from.email);
  return known;
}

// Gives the reason an agent's invitation must wait, or nothing when it may go out. The rule to
// approve everything is tested first, so it holds an event even if all its guests are known.
std::optional<std::string> Workspace::inviteHoldReason(const Event& event,
                                                       const std::optional<Event>& previous,
                                                       const Actor& actor) const {
  if (!actor.isAgent() || event.guestEmails().empty()) return std::nullopt;
  const SendingRules rules = store_.settings().rules;
  if (rules.askBeforeSend) return std::string(kApproveEveryInvite);
  if (!rules.newRecipientsWait) return std::nullopt;
  // Guests already on the stored event count as known, so an agent can move a meeting without each
  // earlier guest being held as new.
  std::set<std::string> known = knownPeople();
  if (previous)
    for (const auto& a : previous->attendees) known.insert(a.person.email);
  std::vector<std::string> fresh;
  for (const auto& a : event.attendees)
    if (!a.isMe && !known.contains(a.person.email)) fresh.push_back(a.person.displayName());
  if (fresh.empty()) return std::nullopt;
  std::string out;
  for (const auto& name : fresh) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  // One new guest gives "Ana is new"; two give "Ana, Ben are new".
  return out + (fresh.size() == 1 ? " is new" : " are new");
}

Event Workspace::saveEvent(Event event, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  const auto previous = store_.get<Event>(event.id);
  // Guests decide how strict the save is: an event without them skips the level check below and is
  // not held by inviteHoldReason.
  const bool hasGuests = !event.guestEmails().empty();
  checkAgent(actor, hasGuests, 1);
  if (hasGuests) {
    if (const auto* agent = actor.asAgent()) {
      if (const auto record = store_.get<AgentRecord>(agent->id);
          record && record->level < AgentLevel::send)
        throw WorkspaceError::notAllowed(record->name + " cannot invite guests at the " +
                                         std::string(title(record->level)) + " level");
    }
  }

  if (const auto reason = inviteHoldReason(event, previous, actor)) {
    // The proposal is stored under a fresh id with no provider id, so the event it would change
    // stays untouched. pendingReplaces links the two, and pendingBase keeps the fields as they
    // stood now, which approveEvent needs to tell the agent's edits from later ones.
    Event held = event;
    held.id = newId();
    held.providerId.clear();
    held.setPendingApproval(true);
    held.pendingReason = *reason;
    held.pendingReplaces = previous ? std::optional(previous->id) : std::nullopt;
    held.pendingBase = previous ? std::optional(EventFields::of(*previous)) : std::nullopt;
    held.pendingResponse.reset();
    held.heldBy = actor;
    store_.save(held);
    recordActivity(actor, ActivityKind::held,
                   actor.label() + " wanted to invite " + guestNames(held) + " to " +
                       inQuotes(held.title) + ". Held: " + *reason,
                   eventTarget(held.id));
    return held;
  }

  // Taken before the provider's result replaces the event, so the undo entry carries the fields
  // this save asked for.
  const EventFields wrote = EventFields::of(event);
  // An event still waiting for the server has not been created there, so saving it again takes the
  // creation path, just as a new event does.
  if (const auto provider = calendarProvider(event.calendarId))
    event = previous && !previous->waitsForServer() ? provider->save(event, false, store_)
                                                    : createAtProvider(*provider, event);
  store_.save(event);
  recordActivity(
      actor, event.guestEmails().empty() ? ActivityKind::change : ActivityKind::send,
      actor.label() + (previous ? " changed " : " created ") + inQuotes(event.title),
      eventTarget(event.id),
      previous ? UndoPayload::restoreEvent(*previous, wrote) : UndoPayload::deleteEvent(event.id));
  return event;
}

// Settles both kinds of held event. Without a pendingResponse it is an invitation stored as its
// own copy; with one it is an answer marked on the real event.
Event Workspace::approveEvent(std::string_view id) {
  const auto held = store_.get<Event>(id);
  if (!held || !held->pendingApproval())
    throw WorkspaceError::notFound("held event " + std::string(id));
  const Actor owner = Actor::user();

  if (!held->pendingResponse) {
    std::optional<Event> replaced;
    // The event to replace may have been deleted meanwhile. Then nothing is merged and the held
    // copy is created as a new event.
    if (held->pendingReplaces) replaced = store_.get<Event>(*held->pendingReplaces);
    Event event = *held;
    if (replaced && held->pendingBase) {
      // Only what the agent changed, over the event as it stands now: what changed since the
      // agent read it (at the server or here) stays.
      event = withChange(*replaced, *held->pendingBase, EventFields::of(*held));
    } else if (replaced) {
      // Without a base there is nothing to compare, so the held fields win whole. Taking over both
      // ids makes the save land on the existing event instead of beside it.
      event.id = replaced->id;
      event.providerId = replaced->providerId;
    }
    // The result may have started as the held copy, so its marks must go before it is sent and
    // stored. heldBy returns to what the replaced event had, which keeps an existing hold's
    // holder.
    event.setPendingApproval(false);
    event.pendingReason.reset();
    event.pendingReplaces.reset();
    event.pendingBase.reset();
    event.heldBy = replaced ? replaced->heldBy : std::nullopt;
    const EventFields wrote = EventFields::of(event);
    if (const auto provider = calendarProvider(event.calendarId))
      event = replaced ? provider->change(event, EventFields::of(*replaced), store_)
                       : createAtProvider(*provider, event);
    store_.save(event);
    // The held copy goes only after the approved event is stored. When the ids are equal, the held
    // copy has itself become the event and must stay.
    if (event.id != held->id) store_.remove<Event>(held->id);
    recordActivity(owner, ActivityKind::send, "You sent the invites for " + inQuotes(event.title),
                   eventTarget(event.id),
                   replaced ? UndoPayload::restoreEvent(*replaced, wrote)
                            : UndoPayload::deleteEvent(event.id));
    return event;
  }

  const InviteResponse response = *held->pendingResponse;
  // If the provider throws, the pending marks are still in place and the owner can approve again.
  if (const auto provider = calendarProvider(held->calendarId))
    provider->respond(*held, response, store_);
  const auto updated = store_.update<Event>(id, [&](Event& e) {
    answerAs(e, response);
    clearPending(e);
  });
  recordActivity(
      owner, ActivityKind::send,
      "You sent the answer " + std::string(enumText(response)) + " to " + inQuotes(held->title),
      eventTarget(held->id));
  return updated.value_or(*held);
}

void Workspace::discardEvent(std::string_view id) {
  const auto held = store_.get<Event>(id);
  if (!held || !held->pendingApproval())
    throw WorkspaceError::notFound("held event " + std::string(id));
  // A held invitation is a separate copy and can be removed whole. A held answer sits on the real
  // event, which must survive, so only its marks are cleared.
  if (!held->pendingResponse) {
    store_.remove<Event>(id);
    return;
  }
  store_.update<Event>(id, [](Event& e) { clearPending(e); });
}

void Workspace::deleteEvent(std::string_view id, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  const auto event = store_.get<Event>(id);
  if (!event) throw WorkspaceError::notFound("event " + std::string(id));
  checkAgent(actor, !event->guestEmails().empty(), 1);
  // Removed at the provider first, so a failure there keeps the local event. The copy read above
  // outlives the removal and feeds the undo entry.
  if (const auto provider = calendarProvider(event->calendarId)) provider->remove(*event, store_);
  store_.remove<Event>(id);
  recordActivity(actor, ActivityKind::change, actor.label() + " removed " + inQuotes(event->title),
                 eventTarget(event->id), UndoPayload::restoreEvent(*event));
}

// Supplies a calendar in ICU's default locale and zone to the overload below. If ICU cannot make
// one, the result is empty, which looks the same as having no free time.
std::vector<FreeSlot> Workspace::freeSlots(Date from, Date to, int64_t minutes,
                                           int64_t dayStartHour, int64_t dayEndHour) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status) || !calendar) return {};
  return freeSlots(from, to, minutes, dayStartHour, dayEndHour, *calendar);
}

std::vector<FreeSlot> Workspace::freeSlots(Date from, Date to, int64_t minutes,
                                           int64_t dayStartHour, int64_t dayEndHour,
                                           const icu::Calendar& calendar) const {
  // Refuse before reading: a year's events are plenty.
  if (toSeconds(to) - toSeconds(from) > FreeTime::maxRangeSeconds)
    throw WorkspaceError::invalid("the range is longer than 366 days");
  // Events in calendars that are not enabled never reach this calculation, so they do not block a
  // slot.
  return FreeTime::slots(events(from, to), from, to, minutes, dayStartHour, dayEndHour, calendar);
}

}  // namespace norl
