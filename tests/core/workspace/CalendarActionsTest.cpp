/*
 * Drives the calendar side of a Workspace and checks three places after each step: what it stored,
 * which calls reached the fake provider, and what the newest Activity entry says and can undo. A
 * fixture wires one account, one enabled and one disabled calendar and a send-level agent to that
 * fake, whose switches make calls fail or change its replies. The tests follow an item along its
 * two paths: sent at once, or held under the settings until the owner approves or discards it.
 * Settings and provider switches persist within a test, so later steps depend on earlier ones.
 */
#include <gtest/gtest.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include "core/models/CalendarInfo.h"
#include "core/support/FakeCalendarProvider.h"
#include "core/support/RecordJson.h"
#include "core/support/WorkspaceHarness.h"
#include "core/sync/ProviderError.h"

namespace norl {
namespace {

using testing::FakeCalendarProvider;
using testing::WorkspaceHarness;

// Records compare by their stored form.
bool same(const Event& a, const Event& b) {
  // Comparing the JSON covers each stored field at once, so a test can claim an event is untouched
  // without naming its fields.
  return testing::toJsonValue(a) == testing::toJsonValue(b);
}

// In seconds, the unit h.at() takes: h.at(2 * kHour) is two hours after the harness's fixed start.
constexpr double kHour = 3600;

class CalendarActionsTest : public ::testing::Test {
 protected:
  CalendarActionsTest() {
    // The factory hands out the shared fake itself, not a copy, so a switch flipped in a test acts
    // on the object the workspace calls. Any other account gets no calendars.
    h.registry.makeCalendars = [this](const Account& a) {
      std::vector<std::shared_ptr<CalendarProvider>> out;
      if (a.id == "acc") out.push_back(calendar);
      return out;
    };
    h.addAccount("acc", "me@example.com");
    // The two calendars belong to the same account and differ in the enabled flag: true for
    // "work", false for "off".
    h.store.save(CalendarInfo("work", "acc", "pw", "Work", AccountColor::work, true,
                              CalendarSource::google));
    h.store.save(CalendarInfo("off", "acc", "po", "Hidden", AccountColor::work, false,
                              CalendarSource::google));
  }
  // Each call one second later, so the newest Activity entry is never tied with an earlier one.
  Workspace& ws() {
    h.clock.advance(1);
    return *h.workspace;
  }
  // Builds an event without storing it. Its provider id follows from its own: event("e1", 1, 2)
  // has providerId "p-e1" and runs from one to two hours after h.at(0).
  Event event(const std::string& id, double startHours, double endHours,
              std::vector<Attendee> attendees = {}, const std::string& calendarId = "work") {
    Event e(id, calendarId, "p-" + id, "Review " + id, h.at(startHours * kHour),
            h.at(endHours * kHour), false, std::move(attendees), std::nullopt, false);
    return e;
  }
  // Writes straight to the store, past the workspace, so the provider's call list stays empty
  // until the test itself acts.
  Event stored(const std::string& id, double startHours, double endHours,
               std::vector<Attendee> attendees = {}, const std::string& calendarId = "work") {
    auto e = event(id, startHours, endHours, std::move(attendees), calendarId);
    h.store.save(e);
    return e;
  }
  // The address matches the account's, and the last flag marks this attendee as the owner. Answers
  // change this entry and leave those made by guest(), where the flag is false, alone.
  static Attendee me() {
    return {Person("Me", "me@example.com"), InviteResponse::needsAction, true};
  }
  static Attendee guest(const std::string& name, const std::string& email) {
    return {Person(name, email), InviteResponse::needsAction, false};
  }
  // Sets both rules each time, so no value from an earlier step lingers in the one a test is not
  // about.
  void rules(bool ask, bool newWait) {
    h.store.updateSettings([&](AppSettings& s) {
      s.rules.askBeforeSend = ask;
      s.rules.newRecipientsWait = newWait;
    });
  }
  // Returns a fresh copy, so read again after each action. A missing event makes value() throw,
  // which fails the test.
  Event get(const std::string& id) { return h.store.get<Event>(id).value(); }

  // Must stay the first member: members are initialised in declaration order, and the initialiser
  // of agent calls h.addAgent.
  WorkspaceHarness h;
  std::shared_ptr<FakeCalendarProvider> calendar = std::make_shared<FakeCalendarProvider>("acc");
  const Actor agent = h.addAgent("a1", "Helper", AgentLevel::send).actor();
};

// An event counts if it ends after the start of the range and begins before its end, so one that
// only touches either edge is left out. Results come sorted by start: -47, 0.5, then 1 hour.
TEST_F(CalendarActionsTest, EventsOfEnabledCalendarsInRange) {
  stored("inside", 1, 2);
  stored("endsAtFrom", -1, 0);
  stored("startsAtTo", 10, 11);
  stored("longAgo", -50, 5);  // began more than two days before: not read
  // Began 47 hours before the range, just inside the two-day limit that leaves out "longAgo" at 50
  // hours.
  stored("running", -47, 1);
  stored("hidden", 1, 2, {}, "off");
  stored("early", 0.5, 1.5);
  const auto events = ws().events(h.at(0), h.at(10 * kHour));
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"running", "early", "inside"}));
}

TEST_F(CalendarActionsTest, HoldsGoToTheProviderFirst) {
  // Even with this switch on, the result must carry isHold and heldBy.
  calendar->dropHoldFields(true);
  // With no calendar named, the enabled one is chosen.
  const auto hold = ws().createHold(std::nullopt, "Focus", h.at(kHour), h.at(2 * kHour), agent);
  EXPECT_EQ(hold.calendarId, "work");
  EXPECT_TRUE(hold.isHold);
  EXPECT_EQ(hold.heldBy, agent);
  EXPECT_EQ(get(hold.id).providerId, "p-" + hold.id);
  EXPECT_EQ(calendar->calls(), (std::vector<std::string>{"save:" + hold.id + ":new"}));
  auto e = h.entries().back();
  // rfind from position 0 can match only at the start, so this is a prefix test; whatever follows
  // "on" is left open.
  EXPECT_EQ(e.summary.rfind("Helper put a hold \u201CFocus\u201D on ", 0), 0u);
  EXPECT_EQ(e.target, "event:" + hold.id);
  EXPECT_EQ(e.undo->as<UndoPayload::DeleteEvent>()->id, hold.id);

  // A disabled calendar named by id still takes a hold.
  EXPECT_EQ(ws().createHold("off", "Gym", h.at(0), h.at(kHour), Actor::user()).calendarId, "off");

  // A provider failure stores nothing.
  calendar->fail(true);
  // A failed hold returns no id to look up, so the number of stored events is compared instead.
  const auto before = h.store.all<Event>().size();
  EXPECT_THROW(ws().createHold("work", "X", h.at(0), h.at(kHour), agent), ProviderError);
  EXPECT_EQ(h.store.all<Event>().size(), before);

  // No enabled calendar: "no calendar".
  auto work = h.store.get<CalendarInfo>("work").value();
  // "off" is disabled already, so this leaves no calendar to choose. The provider is still
  // failing, so getting a WorkspaceError shows that the choice comes before the provider call.
  work.enabled = false;
  h.store.save(work);
  try {
    ws().createHold(std::nullopt, "X", h.at(0), h.at(kHour), agent);
    ADD_FAILURE();
  } catch (const WorkspaceError& err) {
    EXPECT_STREQ(err.what(), "Not found: no calendar");
  }
}

TEST_F(CalendarActionsTest, AnsweringInvites) {
  stored("inv", 1, 2, {me(), guest("Ann", "ann@x.org")});
  // Draft level cannot answer, before the event is even looked up.
  const Actor drafter = h.addAgent("a2", "Drafter").actor();
  try {
    ws().respond("missing", InviteResponse::accepted, drafter);
    ADD_FAILURE();
  } catch (const WorkspaceError& err) {
    EXPECT_STREQ(err.what(),
                 "Not allowed: Drafter cannot answer invites at the Sort and draft level");
  }

  // Held while every invite needs approval.
  rules(true, true);
  // respond() returns the reason when the answer is held, and nothing when it was sent.
  EXPECT_EQ(ws().respond("inv", InviteResponse::accepted, agent),
            "You asked to approve every invite before it leaves");
  auto e = get("inv");
  EXPECT_TRUE(e.pendingApproval());
  EXPECT_EQ(e.pendingResponse, InviteResponse::accepted);
  EXPECT_EQ(e.heldBy, agent);
  // The agent's wish sits in pendingResponse alone; myResponse changes only once an answer has
  // been sent.
  EXPECT_FALSE(e.myResponse);
  EXPECT_TRUE(calendar->calls().empty());
  EXPECT_EQ(h.entries().back().summary,
            "Helper wanted to answer accepted to \u201CReview inv\u201D. Held: You asked to "
            "approve every invite before it leaves");
  EXPECT_EQ(h.entries().back().activityKind, ActivityKind::held);

  // The owner answers directly: sent, the held answer stays in place.
  EXPECT_FALSE(ws().respond("inv", InviteResponse::tentative, Actor::user()));
  e = get("inv");
  EXPECT_EQ(e.myResponse, InviteResponse::tentative);
  // The owner's entry in the guest list follows myResponse, while Ann's keeps its own state.
  EXPECT_EQ(e.attendees[0].response, InviteResponse::tentative);
  EXPECT_EQ(e.attendees[1].response, InviteResponse::needsAction);
  EXPECT_TRUE(e.pendingApproval());
  EXPECT_EQ(h.entries().back().summary, "You answered tentative to \u201CReview inv\u201D");

  // The owner approves the held answer.
  ws().approveEvent("inv");
  e = get("inv");
  // The approved answer replaces the tentative one sent in between, and the three fields that
  // marked it as held are cleared together.
  EXPECT_EQ(e.myResponse, InviteResponse::accepted);
  EXPECT_FALSE(e.pendingApproval());
  EXPECT_FALSE(e.pendingResponse);
  EXPECT_FALSE(e.heldBy);
  EXPECT_EQ(h.entries().back().summary, "You sent the answer accepted to \u201CReview inv\u201D");
  EXPECT_EQ(calendar->calls().back(), "respond:inv:accepted");

  // A provider that refuses: nothing stored.
  rules(false, true);
  calendar->fail(true);
  EXPECT_THROW(ws().respond("inv", InviteResponse::declined, agent), ProviderError);
  EXPECT_EQ(get("inv").myResponse, InviteResponse::accepted);
}

TEST_F(CalendarActionsTest, InvitationHoldReasonsAndKnownPeople) {
  // The owner wrote to ann and cc'd cy; bo wrote in a thread the owner wrote in.
  h.addConversation("c1");
  h.addMessage("m1", "c1", Person("", "me@example.com"), {Person("", "ann@x.org")}, -100, true,
               {Person("", "cy@x.org")});
  h.addMessage("m2", "c1", Person("", "bo@x.org"), {Person("", "me@example.com")}, -50, false);
  h.addConversation("c2");
  h.addMessage("m3", "c2", Person("", "stranger@x.org"), {Person("", "me@example.com")}, -50,
               false);
  // The owner's own address counts as known. The stranger does not: the owner wrote nothing in c2,
  // and receiving a message makes nobody known.
  EXPECT_EQ(ws().knownPeople(),
            (std::set<std::string>{"me@example.com", "ann@x.org", "cy@x.org", "bo@x.org"}));

  const Event known = event("e1", 1, 2, {me(), guest("Ann", "ann@x.org"), guest("", "bo@x.org")});
  const Event one = event("e2", 1, 2, {me(), guest("Zed", "zed@x.org")});
  const Event two = event("e3", 1, 2, {guest("Zed", "zed@x.org"), guest("", "yo@x.org")});
  const Event alone = event("e4", 1, 2, {me()});
  // One call to inviteHoldReason and its settings; an empty reason means the invite may go out at
  // once.
  struct Row {
    const char* name;
    Event event;
    std::optional<Event> previous;
    Actor actor;
    bool ask, newWait;
    std::optional<std::string> reason;
  };
  // Same event, but yo was already invited, so only Zed is left to be new. A guest without a name,
  // like yo, is shown by address in the reason.
  Event previous = two;
  previous.attendees = {guest("", "yo@x.org")};
  const std::vector<Row> rows{
      {"known guests", known, {}, agent, false, true, {}},
      {"one new guest", one, {}, agent, false, true, "Zed is new"},
      {"two new guests", two, {}, agent, false, true, "Zed, yo@x.org are new"},
      {"earlier guests are known", two, previous, agent, false, true, "Zed is new"},
      {"no guests", alone, {}, agent, true, true, {}},
      {"both settings off", two, {}, agent, false, false, {}},
      {"approve every invite",
       known,
       {},
       agent,
       true,
       true,
       "You asked to approve every invite before it leaves"},
      {"the owner is never held", two, {}, Actor::user(), true, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rules(row.ask, row.newWait);
    EXPECT_EQ(ws().inviteHoldReason(row.event, row.previous, row.actor), row.reason);
  }
}

// Changing an event that then has to wait produces a second record under its own id, linked by
// pendingReplaces. Approval writes its contents over the original and removes the copy.
TEST_F(CalendarActionsTest, HeldInvitationForAChangedEventIsApprovedInPlace) {
  rules(false, true);
  const auto original = stored("e1", 1, 2, {me(), guest("Ann", "ann@x.org")});
  auto changed = original;
  changed.title = "Moved review";
  changed.attendees.push_back(guest("Zed", "zed@x.org"));
  const auto copy = ws().saveEvent(changed, agent);
  EXPECT_NE(copy.id, "e1");
  // The provider has not seen the copy, so it has no provider id. On approval the original's
  // "p-e1" is used, which makes the save an update instead of a second event.
  EXPECT_TRUE(copy.providerId.empty());
  EXPECT_TRUE(copy.pendingApproval());
  EXPECT_EQ(copy.pendingReason, "Zed is new");
  EXPECT_EQ(copy.pendingReplaces, "e1");
  EXPECT_TRUE(same(get("e1"), original));  // untouched while the copy waits
  EXPECT_TRUE(calendar->calls().empty());
  EXPECT_EQ(h.entries().back().summary,
            "Helper wanted to invite Ann, Zed to \u201CMoved review\u201D. Held: Zed is new");
  // Both count as events.
  EXPECT_EQ(ws().events(h.at(0), h.at(3 * kHour)).size(), 2u);

  const auto sent = ws().approveEvent(copy.id);
  EXPECT_EQ(sent.id, "e1");
  EXPECT_EQ(sent.providerId, "p-e1");
  EXPECT_FALSE(sent.pendingApproval());
  EXPECT_FALSE(h.store.get<Event>(copy.id));
  EXPECT_EQ(get("e1").title, "Moved review");
  EXPECT_EQ(calendar->calls(), (std::vector<std::string>{"save:e1:existing"}));
  const auto e = h.entries().back();
  EXPECT_EQ(e.summary, "You sent the invites for \u201CMoved review\u201D");
  // Undo carries the event as it was before the approval, not the held copy.
  EXPECT_TRUE(same(e.undo->as<UndoPayload::RestoreEvent>()->event, original));

  // Approval used up the copy, so approving it twice reports it as not found instead of sending
  // again.
  try {
    ws().approveEvent(copy.id);
    ADD_FAILURE();
  } catch (const WorkspaceError& err) {
    EXPECT_EQ(std::string(err.what()), "Not found: held event " + copy.id);
  }
}

TEST_F(CalendarActionsTest, HeldInvitationForANewEventAndDiscards) {
  rules(true, true);
  // The provider gives the new event another id: the held copy goes.
  calendar->assignNewIds(true);
  const auto copy = ws().saveEvent(event("new", 1, 2, {me(), guest("Ann", "ann@x.org")}), agent);
  EXPECT_FALSE(copy.pendingReplaces);
  const auto sent = ws().approveEvent(copy.id);
  EXPECT_NE(sent.id, copy.id);
  EXPECT_FALSE(h.store.get<Event>(copy.id));
  EXPECT_TRUE(h.store.get<Event>(sent.id));
  // Undo has to name the id the provider assigned, since the held copy's id no longer exists.
  EXPECT_EQ(h.entries().back().undo->as<UndoPayload::DeleteEvent>()->id, sent.id);

  // Discarding a held invitation leaves the event it would replace as it was.
  calendar->assignNewIds(false);
  const auto original = stored("e2", 3, 4, {me(), guest("Ann", "ann@x.org")});
  auto changed = original;
  changed.title = "Other";
  // The guests are unchanged and only the title differs, yet the ask-first rule still holds the
  // change.
  const auto held = ws().saveEvent(changed, agent);
  ws().discardEvent(held.id);
  EXPECT_FALSE(h.store.get<Event>(held.id));
  EXPECT_TRUE(same(get("e2"), original));

  // Discarding a held answer leaves the answer as it was.
  ws().respond("e2", InviteResponse::declined, agent);
  // Here the held item is the real event, so discarding clears its pending answer and keeps the
  // record, whereas a held invitation is a separate copy and is deleted.
  ws().discardEvent("e2");
  EXPECT_TRUE(same(get("e2"), original));
  // Nothing is pending on e2 any more, so there is nothing to discard.
  EXPECT_THROW(ws().discardEvent("e2"), WorkspaceError);
}

TEST_F(CalendarActionsTest, SavingAndDeletingEvents) {
  // Without guests: saved at once, as a change.
  const auto saved = ws().saveEvent(event("solo", 1, 2), agent);
  EXPECT_EQ(saved.providerId, "p-solo");
  auto e = h.entries().back();
  // The kind depends on guests: without any it is a change, and with guests, further down, a send.
  EXPECT_EQ(e.activityKind, ActivityKind::change);
  EXPECT_EQ(e.summary, "Helper created \u201CReview solo\u201D");
  EXPECT_EQ(e.undo->as<UndoPayload::DeleteEvent>()->id, "solo");

  // With known guests and rules that allow it: a send, undo restores the earlier event.
  rules(false, false);
  auto withGuests = saved;
  withGuests.attendees = {me(), guest("Ann", "ann@x.org")};
  // With both rules off the invite leaves at once, whether or not Ann counts as known.
  ws().saveEvent(withGuests, agent);
  e = h.entries().back();
  EXPECT_EQ(e.activityKind, ActivityKind::send);
  EXPECT_EQ(e.summary, "Helper changed \u201CReview solo\u201D");
  EXPECT_TRUE(same(e.undo->as<UndoPayload::RestoreEvent>()->event, saved));

  // A draft-level agent cannot invite guests, but can save its own events.
  const Actor drafter = h.addAgent("a2", "Drafter").actor();
  try {
    ws().saveEvent(withGuests, drafter);
    ADD_FAILURE();
  } catch (const WorkspaceError& err) {
    EXPECT_STREQ(err.what(),
                 "Not allowed: Drafter cannot invite guests at the Sort and draft level");
  }
  ws().saveEvent(event("mine", 5, 6), drafter);

  // A provider failure on delete leaves the event stored.
  calendar->fail(true);
  EXPECT_THROW(ws().deleteEvent("solo", agent), ProviderError);
  EXPECT_TRUE(h.store.get<Event>("solo"));
  calendar->fail(false);
  ws().deleteEvent("solo", agent);
  EXPECT_FALSE(h.store.get<Event>("solo"));
  e = h.entries().back();
  EXPECT_EQ(e.summary, "Helper removed \u201CReview solo\u201D");
  // The removed event had been saved again with two attendees, so undo must bring back that
  // version and not the first one without guests.
  EXPECT_EQ(e.undo->as<UndoPayload::RestoreEvent>()->event.attendees.size(), 2u);
  EXPECT_THROW(ws().deleteEvent("solo", agent), WorkspaceError);
}

TEST_F(CalendarActionsTest, FreeSlotsReadBusyTimeFromEnabledCalendars) {
  UErrorCode status = U_ZERO_ERROR;
  // A fixed UTC calendar makes the hours 9 and 18 mean the same on each machine. createInstance
  // takes ownership of the time zone.
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone("UTC"), icu::Locale("en_GB"), status));
  // kStart is 2027-01-15 08:00 UTC, a Friday.
  stored("busy", 2, 3);               // 10:00 - 11:00
  // Lies inside the free stretch from 11:00 to 14:00, so it would split that slot if it were
  // counted.
  stored("hidden", 4, 5, {}, "off");  // a hidden calendar is not busy
  auto held = stored("held", 6, 7);   // a held item waiting for the owner is busy
  held.setPendingApproval(true);
  h.store.save(held);
  // The range is the whole of that Friday, midnight to midnight, cut to 9:00 - 18:00. Taking out
  // 10:00 - 11:00 and 14:00 - 15:00 leaves 9 - 10, 11 - 14 and 15 - 18, which are hours 1 - 2, 3 -
  // 6 and 7 - 10 from the start.
  const auto slots = ws().freeSlots(h.at(-8 * kHour), h.at(16 * kHour), 30, 9, 18, *cal);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], (FreeSlot{h.at(kHour), h.at(2 * kHour)}));
  EXPECT_EQ(slots[1], (FreeSlot{h.at(3 * kHour), h.at(6 * kHour)}));
  EXPECT_EQ(slots[2], (FreeSlot{h.at(7 * kHour), h.at(10 * kHour)}));
  // A range of 400 days is refused with an error, not shortened.
  EXPECT_THROW((void)ws().freeSlots(h.at(0), h.at(400 * 86400.0), 30, 9, 18), WorkspaceError);
}

}  // namespace
}  // namespace norl
