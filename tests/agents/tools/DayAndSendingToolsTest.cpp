/*
 * Runs the day-planning and sending tools by name against a ToolBed and checks the JSON answer,
 * the exact error text and what ends up in the store. Each fixture first stores an account, a
 * calendar and a conversation, and the sending one adds mail history. A test then calls a tool
 * with raw JSON, takes an id out of the answer, and uses it to read the stored record or to make
 * the next call. Order matters inside a test, since later calls build on events, drafts and
 * activity that earlier ones left behind. Times hang on bed.at(0), which is Monday 2026-11-30
 * 10:00 at +01:00.
 */
#include <gtest/gtest.h>

#include "agents/support/ToolBed.h"
#include "core/models/ActivityEntry.h"
#include "core/models/ContextChip.h"
#include "core/models/Draft.h"
#include "core/models/OutboxItem.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"

namespace norl {
namespace {

using test::ToolBed;

// Starts each test with one account, one calendar and one conversation. The calendar being the
// only one matters to the hold test, which names an unknown calendar and still expects an answer.
class DayToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    bed.addCalendar("cal", "acc", "Work cal");
    bed.addConversation("c1", ConversationState::needsYou, 60);
  }
  // GoogleTest builds a new fixture object for each TEST_F, so events and items saved by one test
  // do not reach the next.
  ToolBed bed;
};

TEST_F(DayToolsTest, FindFreeTime) {
  // Monday: busy 10:00-11:00 and 10:30-12:00; a declined meeting and an all-day event do not count.
  bed.addEvent("a", "cal", "A", bed.at(0), bed.at(3600));
  // Overlaps A by half an hour, so the two must count as one busy stretch from 10:00 to 12:00.
  // Their lengths added up separately would give the wrong gaps.
  bed.addEvent("b", "cal", "B", bed.at(1800), bed.at(7200));
  // Lies at 13:00-14:00, in the middle of the afternoon slot expected below. Were it counted as
  // busy, 12:00-18:00 would split in two.
  Event declined = bed.addEvent("d", "cal", "D", bed.at(3 * 3600), bed.at(4 * 3600));
  declined.myResponse = InviteResponse::declined;
  // The change was made to a local copy, so it has to be saved again before the tool can see it.
  bed.store.save(declined);
  // Runs from midnight to midnight around the Monday, so counting it as busy would leave no slot
  // at all that day.
  Event allDay = bed.addEvent("all", "cal", "All", bed.at(-10 * 3600), bed.at(14 * 3600));
  allDay.isAllDay = true;
  bed.store.save(allDay);
  // The first row asks for 07:00-23:00 but gets slots only within 09:00-18:00, the hours used when
  // none are given. The 60 and 61 minute rows test the edge: the gap from 9 to 10 fits exactly 60
  // minutes. A whole gap comes back as one slot, so 10:15 to 18:00 is 465 minutes. Minutes may
  // also be given as a string, and the weekend row ends as Monday 7 December begins.
  struct Row {
    const char* args;
    const char* slots;
  } rows[] = {
      {R"({"minutes":30,"from":"2026-11-30T07:00","to":"2026-11-30T23:00"})",
       R"([{"end":"2026-11-30T10:00:00+01:00","minutes":60,"start":"2026-11-30T09:00:00+01:00"},)"
       R"({"end":"2026-11-30T18:00:00+01:00","minutes":360,"start":"2026-11-30T12:00:00+01:00"}])"},
      {R"({"minutes":60,"from":"2026-11-30T09:00","to":"2026-11-30T12:00"})",
       R"([{"end":"2026-11-30T10:00:00+01:00","minutes":60,"start":"2026-11-30T09:00:00+01:00"}])"},
      {R"({"minutes":61,"from":"2026-11-30T09:00","to":"2026-11-30T12:00"})", "[]"},
      {R"({"minutes":"30","from":"2026-12-05","to":"2026-12-07"})", "[]"},  // a weekend
      {R"({"minutes":30,"from":"2026-12-01T10:15","to":"2026-12-01T23:00"})",
       R"([{"end":"2026-12-01T18:00:00+01:00","minutes":465,"start":"2026-12-01T10:15:00+01:00"}])"},
  };
  // Compares encoded text, so the expected strings must have their keys in the order the encoder
  // writes them: end, minutes, start.
  for (const Row& row : rows)
    EXPECT_EQ(bed.call("find_free_time", row.args).find("slots")->encoded(), row.slots) << row.args;

  // Two years of working days: refused instead of walked; a year gives at most 50 slots.
  EXPECT_EQ(bed.fail("find_free_time", R"({"minutes":30,"to":"2028-12-01"})"),
            "to must be at most 366 days after from");
  EXPECT_EQ(bed.call("find_free_time", R"({"minutes":30,"to":"2027-11-30"})")
                .find("slots")
                ->arrayValue()
                ->size(),
            50u);

  // Zero minutes gets the same answer as none. A start hour of 24 fails without an end hour being
  // given, because it is compared with the default end. The last row shows the same for from: it
  // is left out, and a date before the bed's present is still refused.
  struct Error {
    const char* args;
    const char* text;
  } errors[] = {
      {"{}", "minutes is required"},
      {R"({"minutes":0})", "minutes is required"},
      {R"({"minutes":30,"day_start_hour":18,"day_end_hour":9})",
       "day_start_hour must be before day_end_hour"},
      {R"({"minutes":30,"day_start_hour":24})", "day_start_hour must be before day_end_hour"},
      {R"({"minutes":30,"to":"2026-11-01"})", "to must be after from"},
  };
  for (const Error& e : errors) EXPECT_EQ(bed.fail("find_free_time", e.args), e.text) << e.args;
}

TEST_F(DayToolsTest, AddAndResolveTodayItems) {
  // Keeps the id as the reference for the rest of the test: the repeat must return it, and the add
  // after resolving must not.
  const std::string first =
      *bed.call(
              "add_today_item",
              R"({"title":"PR 12","source":"github","external_id":"12","url":"https://x.test/12"})")
           .find("id")
           ->stringValue();
  // The source and external_id together identify an item, not the title: "PR 12 again" still finds
  // the first one, and its id comes back with a note instead of a second item.
  EXPECT_EQ(
      bed.call("add_today_item", R"({"title":"PR 12 again","source":"github","external_id":"12"})")
          .encoded(),
      R"({"id":")" + first + R"(","note":"Already in Today."})");
  const TodayItem item = *bed.store.get<TodayItem>(first);
  EXPECT_EQ(item.tone, "agent");
  EXPECT_EQ(item.addedBy, Actor::agent(bed.agent.id, "Ada"));
  EXPECT_EQ(bed.call("resolve_today_item", R"({"id":")" + first + "\"}").encoded(),
            R"({"resolved":")" + first + "\"}");
  // Resolving frees the pair github and 12, so the same call now makes a new item with a new id.
  EXPECT_NE(*bed.call("add_today_item", R"({"title":"PR 12","source":"github","external_id":"12"})")
                 .find("id")
                 ->stringValue(),
            first);

  // Without an external_id there is nothing to match on, so two items titled "Call" stay separate.
  // The time has no offset and is read in the bed's zone: 15:00 is five hours after bed.at(0).
  const std::string a = *bed.call("add_today_item", R"({"title":"Call","at":"2026-11-30T15:00"})")
                             .find("id")
                             ->stringValue();
  const std::string b = *bed.call("add_today_item", R"({"title":"Call","conversation_id":"c1"})")
                             .find("id")
                             ->stringValue();
  EXPECT_NE(a, b);
  EXPECT_EQ(bed.store.get<TodayItem>(a)->source, SourceKind::agent);
  EXPECT_EQ(bed.store.get<TodayItem>(a)->at, bed.at(5 * 3600));
  EXPECT_EQ(bed.store.get<TodayItem>(b)->conversationId, "c1");

  // Source names are matched exactly, so "Slack" with a capital is refused like the unknown
  // "mail". The javascript row needs the j delimiter, because its text holds a bracket followed by
  // a quote, which would end a plain raw string early.
  struct Error {
    const char* args;
    const char* text;
  } errors[] = {
      {"{}", "title is required"},
      {R"({"title":"x","source":"Slack"})",
       "source must be agent, github, slack, intercom, granola or calendar"},
      {R"({"title":"x","source":"mail"})",
       "source must be agent, github, slack, intercom, granola or calendar"},
      {R"({"title":"x","conversation_id":"nope"})", "no conversation nope"},
      {R"({"title":"x","url":"file:///etc/passwd"})", "url must be an http or https link"},
      {R"j({"title":"x","url":"javascript:alert(1)"})j", "url must be an http or https link"},
  };
  for (const Error& e : errors) EXPECT_EQ(bed.fail("add_today_item", e.args), e.text) << e.args;
  EXPECT_EQ(bed.fail("resolve_today_item", R"({"id":"nope"})"), "Not found: today item nope");
}

TEST_F(DayToolsTest, Annotate) {
  // A chip may be a bare string or an object. The icon 7 is not a string, so that chip falls back
  // to the icon "agent", just as the bare string does.
  EXPECT_EQ(
      bed.call(
             "annotate",
             R"({"conversation_id":"c1","chips":["Call today",{"icon":7,"text":"Paid"}],"note":"Filed it"})")
          .encoded(),
      R"({"chips":2,"conversation_id":"c1","note":"Filed it"})");
  const auto chips = bed.store.children<ContextChip>("c1");
  // Stops the test here on a wrong count, since the loop below would pass without checking
  // anything if there were no chips.
  ASSERT_EQ(chips.size(), 2u);
  for (const ContextChip& chip : chips) EXPECT_EQ(chip.icon, "agent");
  EXPECT_EQ(bed.store.get<Conversation>("c1")->note, "Filed it");

  bed.addEvent("e1", "cal", "Board", bed.at(3600), bed.at(7200));
  // With both ids given the event wins: the answer names only the event and its brief, and the
  // conversation is not mentioned.
  EXPECT_EQ(
      bed.call("annotate", R"({"event_id":"e1","conversation_id":"c1","brief":"Numbers are up"})")
          .encoded(),
      R"({"brief":"Numbers are up","event_id":"e1"})");
  EXPECT_EQ(bed.store.get<Event>("e1")->brief, "Numbers are up");

  // The first row confirms that an event_id asks for a brief even beside a conversation_id. Chips
  // given as one string are not a list and count as not given, hence the message about what to
  // give, while a list with an unusable element gets a message about that chip.
  struct Error {
    const char* args;
    const char* text;
  } errors[] = {
      {R"({"event_id":"e1","conversation_id":"c1"})", "brief is required"},
      {"{}", "conversation_id is required"},
      {R"({"conversation_id":"c1","chips":"one string"})",
       "Give chips, note, reason or action_label"},
      {R"({"conversation_id":"c1","chips":[{"icon":"agent"}]})", "each chip needs a text"},
      {R"({"conversation_id":"c1","chips":[3]})", "each chip needs a text"},
      {R"({"conversation_id":"nope","note":"x"})", "Not found: conversation nope"},
  };
  for (const Error& e : errors) EXPECT_EQ(bed.fail("annotate", e.args), e.text) << e.args;
}

TEST_F(DayToolsTest, CreateHoldAndUndo) {
  // The unknown calendar_id does not fail the call: the hold lands on the one calendar there is,
  // and the answer names it so the agent can tell.
  const JSONValue hold = bed.call(
      "create_hold",
      R"({"title":"Focus","start":"2026-11-30T14:00","end":"2026-11-30T15:00","calendar_id":"nope"})");
  EXPECT_EQ(*hold.find("calendar")->stringValue(), "Work cal");
  EXPECT_EQ(*hold.find("hold")->boolValue(), true);
  const std::string id = *hold.find("id")->stringValue();
  ASSERT_TRUE(bed.store.get<Event>(id));
  // An end equal to the start is refused too, so an event of no length cannot be made this way.
  EXPECT_EQ(bed.fail("create_hold",
                     R"({"title":"x","start":"2026-11-30T14:00","end":"2026-11-30T14:00"})"),
            "end must be after start");
  EXPECT_EQ(bed.fail("create_hold", R"({"start":"2026-11-30T14:00","end":"2026-11-30T15:00"})"),
            "title is required");

  // Passing true puts the newest entry first. The two refused calls above must not have left
  // entries of their own, or the front one would not be the hold's and the undo would miss the
  // event.
  const ActivityEntry entry = bed.store.all<ActivityEntry>(true).front();
  EXPECT_EQ(bed.call("undo", R"({"activity_id":")" + entry.id + "\"}").encoded(),
            R"({"undone":")" + entry.id + "\"}");
  EXPECT_FALSE(bed.store.get<Event>(id));
  // An entry can be undone once. The second try finds the entry, so it gets a different error from
  // the unknown id below.
  EXPECT_EQ(bed.fail("undo", R"({"activity_id":")" + entry.id + "\"}"),
            "Invalid: this cannot be undone");
  EXPECT_EQ(bed.fail("undo", R"({"activity_id":"nope"})"), "Not found: activity nope");
  EXPECT_EQ(bed.fail("undo"), "activity_id is required");
}

// Adds to the same base a short exchange with Bo, so that Bo counts as someone the owner has
// written to and mail to him is not held.
class SendingToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    bed.addCalendar("cal", "acc", "Work cal");
    bed.addConversation("c1", ConversationState::needsYou, 60);
    bed.addMessage("m1", "c1", Person("Bo", "bo@example.com"), 600);
    bed.addMessage("m2", "c1", Person("", "me@example.com"), 300, "earlier reply", true);
    // Reads the owner's message back to give it a recipient. This is what makes Bo a known
    // address; without the save, the tests that expect no hold would see him as new.
    Message mine = *bed.store.get<Message>("m2");
    mine.to = {Person("Bo", "bo@example.com")};
    bed.store.save(mine);
  }
  ToolBed bed;
};

TEST_F(SendingToolsTest, SendDraftQueuesOrReportsTheHold) {
  const std::string draft = *bed.call("save_draft", R"({"conversation_id":"c1","body":"Yes"})")
                                 .find("draft_id")
                                 ->stringValue();
  // Ten seconds lie between the bed's time of 10:00:00 and sends_at, so the message is queued
  // first and the note tells when it leaves.
  const JSONValue sent = bed.call("send_draft", R"({"draft_id":")" + draft + "\"}");
  EXPECT_EQ(*sent.find("status")->stringValue(), "queued");
  EXPECT_EQ(*sent.find("sends_at")->stringValue(), "2026-11-30T10:00:10+01:00");
  EXPECT_NE(sent.find("note")->stringValue()->find("It leaves at "), std::string::npos);
  // Queuing takes the draft away, so sending the same id again reports a missing draft and cannot
  // queue the reply twice.
  EXPECT_EQ(bed.fail("send_draft", R"({"draft_id":")" + draft + "\"}"),
            "No draft with id " + draft);

  (void)bed.call("save_draft",
                 R"({"conversation_id":"c1","body":"Also","to":"New Person <new@example.com>"})");
  // The recipient is someone the owner has never written to, so the send is refused with a reason.
  // The call names only the conversation, which is enough to find its draft.
  const std::string held = bed.fail("send_draft", R"({"conversation_id":"c1"})");
  // A result of 0 from rfind starting at position 0 means the text begins with this prefix.
  EXPECT_EQ(held.rfind("Held for the owner: ", 0), 0u) << held;
  EXPECT_NE(held.find(" is new"), std::string::npos) << held;
  EXPECT_EQ(bed.fail("send_draft"), "Give draft_id or conversation_id");
}

// Another agent saves over the reply between this agent's save and its send: the other text does
// not leave in this agent's name until this agent has been shown it.
TEST_F(SendingToolsTest, SendDraftSendsOnlyTheVersionTheAgentSaw) {
  const JSONValue saved = bed.call("save_draft", R"({"conversation_id":"c1","body":"Mine"})");
  const std::string id = *saved.find("draft_id")->stringValue();
  // The version the agent was given on saving is the one it counts as having seen. It is kept to
  // build the expected error and to be sent back as a stale version.
  const std::string mine = *saved.find("version")->stringValue();
  const auto [bea, beaToken] = bed.bed.addAgent("Bea", AgentLevel::send);
  Draft theirs = *bed.store.get<Draft>(id);
  theirs.body = "Theirs";
  (void)bed.workspace->saveDraft(theirs, Actor::agent(bea.id, bea.name));

  // The message names the version this agent last saw, not the current one, so the same text is
  // expected however the draft is addressed below.
  const std::string changed = "Invalid: the draft changed since version " + mine +
                              ": read it again and send the " + "version you mean";
  EXPECT_EQ(bed.fail("send_draft", R"({"draft_id":")" + id + "\"}"), changed);
  EXPECT_EQ(bed.fail("send_draft", R"({"conversation_id":"c1"})"), changed);
  // Naming the old version outright does not help: it no longer matches the stored draft, and the
  // refusal is the same.
  EXPECT_EQ(bed.fail("send_draft", R"({"conversation_id":"c1","version":")" + mine + "\"}"),
            changed);
  EXPECT_TRUE(bed.store.all<OutboxItem>().empty());
  EXPECT_EQ(bed.store.get<Draft>(id)->body, "Theirs");

  // Reading the conversation shows the agent the new text and its version. After that the plain
  // send_draft succeeds without a version, though the body is still Bea's.
  const JSONValue shown = bed.call("get_conversation", R"({"id":"c1"})");
  ASSERT_NE(shown.find("draft"), nullptr);
  const std::string now = *shown.find("draft")->find("version")->stringValue();
  EXPECT_NE(now, mine);
  EXPECT_EQ(*bed.call("send_draft", R"({"draft_id":")" + id + "\"}").find("status")->stringValue(),
            "queued");
  const std::vector<OutboxItem> out = bed.store.all<OutboxItem>();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].draft.body, "Theirs");
}

TEST_F(SendingToolsTest, RespondToInvite) {
  // The owner is an attendee who has not answered. The last member marks the attendee as the
  // owner, and the event's own myResponse is set to match below.
  Event invite =
      bed.addEvent("inv", "cal", "Invite", bed.at(3600), bed.at(7200),
                   {Attendee{Person("", "me@example.com"), InviteResponse::needsAction, true}});
  invite.myResponse = InviteResponse::needsAction;
  bed.store.save(invite);
  // The answer is matched without regard to case, and "maybe" is turned into the stored word
  // "tentative".
  EXPECT_EQ(bed.call("respond_to_invite", R"({"event_id":"inv","response":"MayBe"})").encoded(),
            R"({"event_id":"inv","response":"tentative"})");
  EXPECT_EQ(bed.fail("respond_to_invite", R"({"event_id":"inv","response":"sure"})"),
            "response must be accepted, declined or tentative");
  EXPECT_EQ(bed.fail("respond_to_invite", R"({"event_id":"nope","response":"yes"})"),
            "Not found: event nope");
}

TEST_F(SendingToolsTest, SaveEvent) {
  // As with a hold, an unknown calendar_id falls back to the only calendar, which the stored event
  // confirms. The organizer is the address of that calendar's account.
  const JSONValue made = bed.call(
      "save_event",
      R"({"title":"Sync","start":"2026-12-01T10:00","end":"2026-12-01T11:00","calendar_id":"nope","location":"Room 1",)"
      R"("join_url":"https://meet.example/x"})");
  const std::string id = *made.find("id")->stringValue();
  EXPECT_EQ(*made.find("join_url")->stringValue(), "https://meet.example/x");
  Event stored = *bed.store.get<Event>(id);
  EXPECT_EQ(stored.calendarId, "cal");
  EXPECT_EQ(stored.location, "Room 1");
  EXPECT_EQ(stored.organizer, Person("", "me@example.com"));

  (void)bed.call("save_event", R"({"event_id":")" + id + R"(","location":""})");
  EXPECT_FALSE(bed.store.get<Event>(id)->location);

  // Bo is someone the owner wrote to: the invitation is not held.
  stored = *bed.store.get<Event>(id);
  stored.attendees.push_back(
      Attendee{Person("Bo B", "bo@example.com"), InviteResponse::accepted, false});
  bed.store.save(stored);
  (void)bed.call("save_event",
                 R"({"event_id":")" + id + R"(","guests":["bo@example.com","me@example.com"]})");
  stored = *bed.store.get<Event>(id);
  ASSERT_EQ(stored.attendees.size(), 2u);
  EXPECT_TRUE(stored.attendees[0].isMe);
  EXPECT_EQ(stored.attendees[1].person.name, "Bo B");
  EXPECT_EQ(stored.attendees[1].response, InviteResponse::accepted);

  // Holds strings rather than pointers because the arguments include an id known only at run time.
  // The first row must fail on the bad guest before cancelling, or the later rows would have no
  // event. In the row with only an end, 09:00 is checked against the stored start of 10:00.
  struct Error {
    std::string args;
    std::string text;
  } errors[] = {
      {R"({"event_id":")" + id + R"(","cancel":true,"guests":["bad"]})",
       "bad is not an email address"},
      {R"({"cancel":true})", "event_id is required to cancel"},
      {R"({"event_id":"nope"})", "No event with id nope"},
      {R"({"event_id":")" + id + R"(","end":"2026-12-01T09:00"})", "end must be after start"},
      {R"({"event_id":")" + id + R"(","join_url":"file:///home/me/run.sh"})",
       "join_url must be an http or https link"},
      {R"({"start":"2026-12-01T10:00","end":"2026-12-01T11:00"})", "title is required"},
  };
  for (const Error& e : errors) EXPECT_EQ(bed.fail("save_event", e.args), e.text) << e.args;

  // Cancelling overrides the other fields: the title is not applied, and the event is gone from
  // the store.
  EXPECT_EQ(
      bed.call("save_event", R"({"event_id":")" + id + R"(","cancel":true,"title":"ignored"})")
          .encoded(),
      R"({"cancelled":")" + id + "\"}");
  EXPECT_FALSE(bed.store.get<Event>(id));
  // With no calendar left there is nothing to fall back to, so a named calendar is now reported by
  // its id and an unnamed one as "No calendar".
  bed.store.remove<CalendarInfo>("cal");
  EXPECT_EQ(
      bed.fail(
          "save_event",
          R"({"title":"x","start":"2026-12-01T10:00","end":"2026-12-01T11:00","calendar_id":"z"})"),
      "No calendar with id z");
  EXPECT_EQ(bed.fail("save_event",
                     R"({"title":"x","start":"2026-12-01T10:00","end":"2026-12-01T11:00"})"),
            "No calendar");
}

}  // namespace
}  // namespace norl
