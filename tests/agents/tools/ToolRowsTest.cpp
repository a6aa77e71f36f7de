/*
 * Pins the exact text the agent tools give back for conversations, events, today items, drafts and
 * times, and checks the log of reads. A shared fixture seeds one account and one agent in a store,
 * and the tool context refers to that store and its clock. The row cases build a model in memory,
 * turn it into a row and compare the whole encoded JSON, so a key that is added, renamed or
 * dropped fails the test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "agents/support/AgentBed.h"
#include "agents/tools/DecodedDocuments.h"
#include "agents/tools/ToolRows.h"
#include "core/models/ActivityEntry.h"

namespace norl {
namespace {

class ToolRowsTest : public ::testing::Test {
 protected:
  // The zone is set before any time is written, since the expected texts end in Z. It also undoes
  // the zones that TimeTextCarriesTheZone leaves behind when the tests share a process.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ctx.store = bed.store.get();
    ctx.agent = bed.addAgent("Ann", AgentLevel::read).first;
    ctx.clock = &bed.clock;
    Account a;
    a.id = "acc";
    a.email = "me@x.test";
    a.label = "Work";
    bed.store->save(a);
  }
  // Declared before ctx, so it is destroyed after the context that points into it.
  test::AgentBed bed;
  ToolContext ctx;
};

TEST_F(ToolRowsTest, ConversationRowLeavesFalseFlagsOut) {
  Conversation c;
  c.id = "c1";
  c.accountId = "acc";
  c.subject = "Hi";
  c.state = ConversationState::needsYou;
  c.lastMessageAt = dateFromSeconds(1796032800);  // 2026-11-30T10:00:00Z
  c.participants = {Person("Me", "me@x.test")};
  const auto accounts = accountsById(ctx);
  EXPECT_EQ(
      conversationRow(c, ctx, accounts).encoded(),
      R"({"account":"Work","from":"Me <me@x.test>","id":"c1","state":"needs_you","subject":"Hi","time":"2026-11-30T10:00:00Z"})");
  // Each change moves one key: no participants drops "from", an account id that is not in the map
  // drops "account", and the saved draft, found through the store by its conversation id, adds
  // "has_draft".
  c.participants.clear();
  c.unread = true;
  c.accountId = "gone";
  Draft d;
  d.id = "d1";
  d.conversationId = "c1";
  d.accountId = "acc";
  bed.store->save(d);
  EXPECT_EQ(
      conversationRow(c, ctx, accounts).encoded(),
      R"({"has_draft":true,"id":"c1","state":"needs_you","subject":"Hi","time":"2026-11-30T10:00:00Z","unread":true})");
}

TEST_F(ToolRowsTest, EventTodayAndDraftRows) {
  Event e;
  e.id = "e1";
  e.title = "Sync";
  e.start = dateFromSeconds(1796032800);
  e.end = dateFromSeconds(1796036400);
  e.attendees = {Attendee{Person("", "me@x.test"), InviteResponse::accepted, true}};
  e.awaitingApproval = true;
  EXPECT_EQ(
      eventRow(e, {}).encoded(),
      R"({"end":"2026-11-30T11:00:00Z","held_for_owner":"It waits for the owner","id":"e1","start":"2026-11-30T10:00:00Z","title":"Sync"})");
  TodayItem t("t1", SourceKind::github, "x", "Review", "", std::nullopt, "needs", std::nullopt,
              dateFromSeconds(1796032800), Actor::user());
  EXPECT_EQ(todayRow(t).encoded(),
            R"({"id":"t1","source":"github","time":"2026-11-30T10:00:00Z","title":"Review"})");
  Draft d;
  d.id = "d1";
  d.accountId = "acc";
  d.author = Actor::user();
  // Empty subject, body and recipients are written out here, unlike the false flags of a
  // conversation row.
  EXPECT_EQ(draftJSON(d).encoded(),
            R"({"account_id":"acc","body":"","id":"d1","subject":"","to":[],"version":")" +
                d.version() + R"(","written_by":"You"})");
  // The version follows what would be sent, not who saved it or when.
  Draft later = d;
  later.author = Actor::agent("a1", "Ada");
  later.updatedAt = dateFromSeconds(1796032800);
  EXPECT_EQ(later.version(), d.version());
  later.body = "Other";
  EXPECT_NE(later.version(), d.version());
}

TEST_F(ToolRowsTest, TimeTextCarriesTheZone) {
  // The .7 is cut off, not rounded: rounding would give 10:00:01.
  EXPECT_EQ(timeText(dateFromSeconds(1796032800.7)), "2026-11-30T10:00:00Z");
  // Every field two digits; a year before 1000 as strftime writes it.
  EXPECT_EQ(timeText(dateFromSeconds(1799121782)), "2027-01-05T04:03:02Z");
  EXPECT_EQ(timeText(dateFromSeconds(-30610224000)), "1000-01-01T00:00:00Z");
  EXPECT_EQ(timeText(dateFromSeconds(-30610224001)), "999-12-31T23:59:59Z");
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  EXPECT_EQ(timeText(dateFromSeconds(1796032800)), "2026-11-30T11:00:00+01:00");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  // A zone behind UTC with a half hour: 10:00 less 3:30 is 06:30, and the one sign covers hours
  // and minutes.
  EXPECT_EQ(timeText(dateFromSeconds(1796032800)), "2026-11-30T06:30:00-03:30");
}

// Kept decoded across calls, accounts and calendars still follow every change to the store.
TEST_F(ToolRowsTest, DecodedAccountsAndCalendarsFollowTheStore) {
  ToolDocuments decoded;
  ctx.decoded = &decoded;
  bed.store->save(CalendarInfo("cal", "acc", "p-cal", "Team", AccountColor::work, true,
                               CalendarSource::google));
  auto labels = [&] {
    std::string out;
    for (const auto& [id, a] : accountsById(ctx)) out += id + "=" + a.label + " ";
    for (const auto& [id, c] : calendarsById(ctx)) out += id + "=" + c.name + " ";
    return out;
  };
  EXPECT_EQ(labels(), "acc=Work cal=Team ");
  // Nothing changed since the call before, so the kept documents must give the same text.
  EXPECT_EQ(labels(), "acc=Work cal=Team ");
  (void)bed.store->update<Account>("acc", [](Account& a) { a.label = "Home"; });
  (void)bed.store->update<CalendarInfo>("cal", [](CalendarInfo& c) { c.name = "Family"; });
  EXPECT_EQ(labels(), "acc=Home cal=Family ");
  bed.store->remove<CalendarInfo>("cal");
  EXPECT_EQ(labels(), "acc=Home ");
}

TEST_F(ToolRowsTest, EveryReadIsRecorded) {
  ctx.recordRead("Ann read a conversation", "conversation:c1");
  // The same read twice leaves two entries; equal text and target are not merged.
  ctx.recordRead("Ann read a conversation", "conversation:c1");
  const auto entries = bed.store->all<ActivityEntry>();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].activityKind, ActivityKind::read);
  EXPECT_EQ(entries[0].actor.label(), "Ann");
  EXPECT_EQ(entries[0].target, "conversation:c1");
  EXPECT_FALSE(entries[0].undo);
}

}  // namespace
}  // namespace norl
