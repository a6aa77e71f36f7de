/*
 * Checks the lists, counts and sentences that AppEnvironment derives from stored records: mail and
 * today rows, outbox views, the selected conversation and the row chips. Records go into the
 * fixture's store, deliver() passes them on, and the environment or its row models are then read.
 * Once an environment exists, later saves need another deliver() before the expectations, while
 * changes made through ui() show without one. Expected values depend on the fixture's clock and on
 * Berlin local days, so moving a date can change which rule a record falls under.
 */
#include <gtest/gtest.h>

#include "app/state/mail/MailRowsModel.h"
#include "app/state/today/TodayRowsModel.h"
#include "app/support/AppFixture.h"

namespace norl {
namespace {

// Keeps the list's order, so one comparison checks both which conversations are present and how
// they are sorted.
std::vector<std::string> ids(const std::vector<Conversation>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

class DerivedListsTest : public AppFixture {
 protected:
  void SetUp() override {
    account("acc");
    account("other", AccountKind::google, "", 10);
  }
  // Times on 28 March 2026, the day the fixture's clock also stands on: a record at 01:00 counts
  // as today below, and 29 March reads as tomorrow.
  Date at(int hour, int minute = 0) { return berlin(2026, 3, 28, hour, minute); }
};

TEST_F(DerivedListsTest, MailRowsPutCameBackLastUnderYourTurnAndHonourTheScope) {
  // A is newer than B, so sorting by date alone would give A, B. Only cameBackAt moves it behind
  // B.
  Conversation a = conversation("A", ConversationState::needsYou, at(10));
  a.cameBackAt = at(9, 30);
  Conversation b = conversation("B", ConversationState::needsYou, at(9));
  Conversation done = conversation("D", ConversationState::done, at(8));
  Conversation w = conversation("W", ConversationState::waiting, at(7), "other");
  store.saveAll(std::vector<Conversation>{a, b, done, w});
  deliver();
  AppEnvironment& app = makeEnv();

  // No filter has been set yet, so this also pins the initial one: D and W are left out.
  EXPECT_EQ(ids(app.mailRows()), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(app.mailRowsModel()->count(), 2);
  EXPECT_EQ(app.mailRowsModel()->idAt(0), QStringLiteral("B"));
  app.ui()->setMailFilter(MailFilter::everything);
  // Here the order is purely newest first, 10:00, 9:00, 8:00, 7:00. Having come back no longer
  // moves A down.
  EXPECT_EQ(ids(app.mailRows()), (std::vector<std::string>{"A", "B", "D", "W"}));
  EXPECT_EQ(app.mailRowsModel()->count(), 4);  // rebuilt on the filter change
  EXPECT_EQ(app.count(MailFilter::everything), 4);
  EXPECT_EQ(app.count(MailFilter::needsYou), 2);

  // A scope that matches no account empties the rows and the per-filter counts. needsYouCount
  // takes its account as an argument and theirTurnCount still finds W, so neither follows the
  // scope.
  app.ui()->setAccountScope(std::string("nobody"));
  EXPECT_TRUE(app.mailRows().empty());
  for (auto f :
       {MailFilter::needsYou, MailFilter::waiting, MailFilter::fyi, MailFilter::everything})
    EXPECT_EQ(app.count(f), 0);
  EXPECT_EQ(app.needsYouCount("acc"), 2);
  EXPECT_EQ(app.theirTurnCount(), 1);
  EXPECT_EQ(app.mailRowsModel()->count(), 0);
}

TEST_F(DerivedListsTest, TodayRowsMixConversationsAndUntimedItemsByDate) {
  store.save(conversation("C", ConversationState::needsYou, at(9)));
  // Shares its 9:00 date with conversation C to force a tie. The expected rows put the
  // conversation ahead of the item.
  store.save(todayItem("same", at(9)));
  store.save(todayItem("newer", at(9, 30)));
  // The second time moves an item out of the rows: "timed" goes to today's timeline at 15:00, and
  // "tomorrow" shows up in neither list because its time falls on the 29th.
  store.save(todayItem("timed", at(8), at(15)));
  store.save(todayItem("tomorrow", at(8), berlin(2026, 3, 29, 9, 0)));
  deliver();
  AppEnvironment& app = makeEnv();
  std::vector<std::string> rows;
  for (const auto& r : app.todayRows()) rows.push_back(r.id());
  EXPECT_EQ(rows, (std::vector<std::string>{"t:newer", "c:C", "t:same"}));
  EXPECT_EQ(app.todayRowsModel()->rowIdAt(1), QStringLiteral("c:C"));
  ASSERT_EQ(app.timelineToday().size(), 1u);
  EXPECT_EQ(app.timelineToday()[0].id, "timed");
  // Rows compare equal when they stand for the same conversation id, even though state and date
  // differ here. Equality therefore says nothing about whether the content changed.
  EXPECT_EQ(TodayRow{std::make_shared<const Conversation>(
                conversation("C", ConversationState::fyi, at(1)))},
            TodayRow{std::make_shared<const Conversation>(
                conversation("C", ConversationState::needsYou, at(2)))});
}

// The rows point into the loaded records instead of copying them. A row kept across a reload
// still reads what it was made from; the rebuilt rows read the reloaded records.
TEST_F(DerivedListsTest, RowsReadTheLoadedRecordsAndOutliveAReload) {
  store.save(conversation("C", ConversationState::needsYou, at(9)));
  TodayItem item = todayItem("T", at(8));
  store.save(item);
  deliver();
  AppEnvironment& app = makeEnv();
  // References to the models, which stay the same objects across the reload. Their rows are
  // rebuilt, so the later reads through these names see new data.
  const MailRowsModel& mail = *app.mailRowsModel();
  const TodayRowsModel& today = *app.todayRowsModel();
  ASSERT_EQ(mail.count(), 1);
  ASSERT_EQ(today.count(), 2);
  // Compares addresses, not content: a row holding an equal copy of the record would fail here.
  EXPECT_EQ(mail.rows()[0].conversation.get(), &app.conversations()[0]);
  EXPECT_EQ(today.rows()[0].row.conversation(), &app.conversations()[0]);
  EXPECT_EQ(today.rows()[1].row.item(), &app.todayItems()[0]);
  // Copied on purpose. A reference into rows() would not outlast the rebuild, whereas the copied
  // row shares ownership of its record and keeps the old one alive.
  const MailRowsModel::Row keptMail = mail.rows()[0];
  const TodayRow keptConversation = today.rows()[0].row;
  const TodayRow keptItem = today.rows()[1].row;

  store.update<Conversation>("C", [](Conversation& c) { c.subject = "Renamed"; });
  // Saved again under the same id, so it replaces the stored item and the model still has two
  // rows.
  item.title = "Retitled";
  store.save(item);
  deliver();
  EXPECT_EQ(keptMail.conversation->subject, "Subject C");
  EXPECT_EQ(keptConversation.conversation()->subject, "Subject C");
  EXPECT_EQ(keptItem.item()->title, "Item T");
  EXPECT_EQ(mail.data(mail.index(0), MailRowsModel::SubjectRole).toString(), "Renamed");
  EXPECT_EQ(today.data(today.index(0), TodayRowsModel::TitleRole).toString(), "Renamed");
  EXPECT_EQ(today.data(today.index(1), TodayRowsModel::TitleRole).toString(), "Retitled");
  EXPECT_EQ(mail.rows()[0].conversation.get(), &app.conversations()[0]);
}

TEST_F(DerivedListsTest, SentencesAndCounts) {
  store.save(conversation("W1", ConversationState::waiting, at(9)));
  store.save(conversation("F-today", ConversationState::fyi, at(1)));
  // Only two hours before F-today, but on the other side of local midnight. A window of the last
  // 24 hours would count both and give 2 instead of 1.
  store.save(conversation("F-yesterday", ConversationState::fyi, berlin(2026, 3, 27, 23, 0)));
  deliver();
  AppEnvironment& app = makeEnv();
  EXPECT_EQ(app.theirTurnLine(), QStringLiteral("1 is their turn and will come back on its own."));
  EXPECT_EQ(app.setAsideToday(), 1);
  EXPECT_EQ(app.setAsideLine(), QStringLiteral("1 set aside today."));
  EXPECT_EQ(app.agentNamesLine(), QStringLiteral("No agent yet"));

  // The second waiting conversation switches the sentence to its plural form.
  store.save(conversation("W2", ConversationState::waiting, at(8)));
  store.save(
      AgentRecord("a1", "Claude", AgentClient::claudeCode, AgentLevel::draft, "", false, clock));
  // Differs from a1 and a3 in the flag before the clock, which is true here. The names line below
  // leaves this agent out.
  store.save(AgentRecord("a2", "Run", AgentClient::codex, AgentLevel::draft, "", true, clock));
  // Gives a3 a later time than a1, so the expected order of names does not rest on a tie.
  clock.advance(1);
  store.save(AgentRecord("a3", "Codex", AgentClient::codex, AgentLevel::draft, "", false, clock));
  deliver();
  EXPECT_EQ(app.theirTurnLine(),
            QStringLiteral("2 are their turn and will come back on their own."));
  EXPECT_EQ(app.agentNamesLine(), QStringLiteral("Claude, Codex"));
  EXPECT_EQ(app.agentClient(Actor::agent("a3", "Codex")), AgentClient::codex);
  // The user has no client, and an agent id without a stored record gives nullopt instead of a
  // guess from its name.
  EXPECT_EQ(app.agentClient(Actor::user()), std::nullopt);
  EXPECT_EQ(app.agentClient(Actor::agent("gone", "x")), std::nullopt);
  EXPECT_EQ(app.handoffHint(), QStringLiteral("Claude only drafts. You read it and send it."));
  store.updateSettings([](AppSettings& s) {
    s.handoff.client = AgentClient::codex;
    s.handoff.level = AgentLevel::read;
  });
  deliver();
  EXPECT_EQ(app.handoffHint(), QStringLiteral("Codex only reads. Nothing changes."));
  // Changes only the level, so the client stays Codex. The send level gets the same sentence as
  // the draft level.
  store.updateSettings([](AppSettings& s) { s.handoff.level = AgentLevel::send; });
  deliver();
  EXPECT_EQ(app.handoffHint(), QStringLiteral("Codex only drafts. You read it and send it."));
}

// Set aside today means the local day of the present, also on the day the clock skips an hour.
TEST_F(DerivedListsTest, SetAsideTodayIsTheLocalDayOnTheClockChange) {
  // Berlin skips from 02:00 to 03:00 on this date, so the day lasts 23 hours. Adding 24 hours to
  // its midnight would reach 01:00 on the 30th and wrongly take in "next", giving 4 instead of 3.
  clock.set(berlin(2026, 3, 29, 12, 0));
  store.save(conversation("before", ConversationState::fyi, berlin(2026, 3, 28, 23, 59)));
  // Midnight belongs to the day it starts: this record counts for the 29th, and "next" at the
  // following midnight does not.
  store.save(conversation("first", ConversationState::fyi, berlin(2026, 3, 29, 0, 0)));
  store.save(conversation("skipped", ConversationState::fyi, berlin(2026, 3, 29, 3, 0)));
  store.save(conversation("last", ConversationState::fyi, berlin(2026, 3, 29, 23, 59)));
  store.save(conversation("next", ConversationState::fyi, berlin(2026, 3, 30, 0, 0)));
  store.save(conversation("waiting", ConversationState::waiting, berlin(2026, 3, 29, 9, 0)));
  deliver();
  AppEnvironment& app = makeEnv();
  EXPECT_EQ(app.setAsideToday(), 3);
  // No record changes, so tick() stands in for deliver() and makes the environment look at the
  // time again. Only "next" lies on the 30th.
  clock.set(berlin(2026, 3, 30, 0, 30));
  app.tick();
  EXPECT_EQ(app.setAsideToday(), 1);
}

TEST_F(DerivedListsTest, SortedTodayCountsTheRoutinesBatchEntries) {
  // Entries differ in one respect at a time. Those that drop out have a target (e5), another kind
  // (e6), an earlier day (e7) or an agent as actor instead of a routine (e8).
  const auto entry = [&](const std::string& id, Actor actor, ActivityKind kind, Date date,
                         std::optional<int64_t> count, std::optional<std::string> target = {}) {
    store.save(ActivityEntry(id, date, std::move(actor), kind, "summary", std::move(target),
                             std::nullopt, count));
  };
  entry("e1", Actor::routine(AgentClient::claudeCode), ActivityKind::change, at(9), 5);
  entry("e2", Actor::routine(AgentClient::claudeCode), ActivityKind::change, at(9), 0);
  entry("e3", Actor::routine(AgentClient::claudeCode), ActivityKind::change, at(9), std::nullopt);
  entry("e4", Actor::routine(AgentClient::codex), ActivityKind::change, at(9), 2);
  entry("e5", Actor::routine(AgentClient::claudeCode), ActivityKind::change, at(9), 7,
        "conversation:x");
  entry("e6", Actor::routine(AgentClient::claudeCode), ActivityKind::send, at(9), 3);
  entry("e7", Actor::routine(AgentClient::claudeCode), ActivityKind::change,
        berlin(2026, 3, 27, 9, 0), 3);
  entry("e8", Actor::agent("a1", "Claude"), ActivityKind::change, at(9), 4);
  deliver();
  AppEnvironment& app = makeEnv();
  // e1 adds 5, and e2 and e3 add one each: an entry with a zero or absent count still stands for
  // one change. 5 + 1 + 1 = 7.
  EXPECT_EQ(app.sortedToday(AgentClient::claudeCode), 7);
  // No entry names the desktop client, yet it gets the same total, so both Claude clients share
  // their routine's count. Codex sees only its own 2.
  EXPECT_EQ(app.sortedToday(AgentClient::claudeDesktop), 7);
  EXPECT_EQ(app.sortedToday(AgentClient::codex), 2);
  EXPECT_EQ(app.sortedToday(AgentClient::other), 0);
}

TEST_F(DerivedListsTest, OutboxViewsAndTheToastItem) {
  store.save(conversation("C", ConversationState::needsYou, at(9)));
  const auto item = [&](const std::string& id, std::optional<std::string> conversationId,
                        OutboxStatus status) {
    Draft d(id + "-d", conversationId, "acc", {Person("", "x@example.net")}, {}, "s", "b", {},
            Actor::user(), clock);
    store.save(OutboxItem(id, d, Actor::user(), clock.now(), status, std::nullopt, clock));
  };
  item("first", std::string("C"), OutboxStatus::waiting);
  item("second", std::string("C"), OutboxStatus::waiting);  // the same queuedAt
  item("held", std::string("C"), OutboxStatus::held);
  deliver();
  AppEnvironment& app = makeEnv();
  // The two waiting items tie on queuedAt, so the test takes whichever the list puts first and
  // requires waitingOutbox to agree with it, rather than fixing an id.
  std::string firstListed;
  for (const auto& o : app.outbox())
    if (o.status == OutboxStatus::waiting && firstListed.empty()) firstListed = o.id;
  EXPECT_EQ(app.waitingOutbox()->id, firstListed);
  EXPECT_EQ(app.waitingOutbox("C")->id, firstListed);
  EXPECT_EQ(app.heldOutbox("C")->id, "held");
  EXPECT_EQ(app.failedOutbox("C"), std::nullopt);

  // The open conversation's own view shows its waiting reply; elsewhere the toast does.
  EXPECT_TRUE(app.toastOutbox());
  app.ui()->setPlace(Place::mail);
  app.ui()->setSelectedConversationId(std::string("C"));
  app.ui()->setConversationOpen(true);
  EXPECT_EQ(app.toastOutbox(), std::nullopt);
  // C is still selected and open, but its view is not on screen in this place, so the toast has to
  // return.
  app.ui()->setPlace(Place::today);
  EXPECT_TRUE(app.toastOutbox());

  // Queued later than the replies to C and tied to no conversation, so C's open view does not hide
  // it.
  clock.advance(1);
  item("new-message", std::nullopt, OutboxStatus::waiting);
  deliver();
  app.ui()->setPlace(Place::mail);
  EXPECT_EQ(app.toastOutbox()->id, "new-message");
  // The message's missing conversation id matches the missing selection and hides the toast. C's
  // waiting replies are not offered in its place.
  app.ui()->setSelectedConversationId(std::nullopt);  // open, nothing selected: both absent
  EXPECT_EQ(app.toastOutbox(), std::nullopt);
}

TEST_F(DerivedListsTest, SelectedConversationFallsBackToTheStore) {
  Conversation archived = conversation("gone", ConversationState::done, at(9));
  archived.archived = true;
  store.save(archived);
  deliver();
  AppEnvironment& app = makeEnv();
  // Archived conversations stay out of the loaded list, so the selection below can only be found
  // by looking the id up in the store.
  EXPECT_TRUE(app.conversations().empty());
  app.ui()->setSelectedConversationId(std::string("gone"));
  ASSERT_TRUE(app.selectedConversation());
  EXPECT_TRUE(app.selectedConversation()->archived);
  app.ui()->setSelectedConversationId(std::string("never"));
  EXPECT_EQ(app.selectedConversation(), std::nullopt);
}

TEST_F(DerivedListsTest, RowChipRulesInOrder) {
  // Created before anything is saved, so the records below reach an environment that is already
  // running. The conversations given to rowChip are never saved: it matches them by id with stored
  // hand-offs, outbox items and drafts.
  AppEnvironment& app = makeEnv();
  const auto base = [&](ConversationState state = ConversationState::needsYou) {
    return conversation("X", state, at(9));
  };
  // Turns a missing chip into two empty strings, so that case compares like the others.
  const auto chipOf = [&](const Conversation& c) -> std::pair<std::string, std::string> {
    const auto chip = app.rowChip(c);
    if (!chip) return {"", ""};
    return {chip->text.toStdString(), std::string(toneText(chip->tone))};
  };
  using Chip = std::pair<std::string, std::string>;

  // Hand-offs: the one the conversation names, then any live one that targets it.
  Handoff live("h1", AgentClient::codex, "go", {}, clock);
  live.status = HandoffStatus::running;
  Handoff targeting("h2", AgentClient::codex, "go", {HandoffTarget::conversation("T")}, clock);
  Handoff finished("h3", AgentClient::codex, "go", {HandoffTarget::conversation("F")}, clock);
  finished.status = HandoffStatus::finished;
  store.saveAll(std::vector<Handoff>{live, targeting, finished});
  // Outbox: an agent's waiting reply, the owner's, a held one.
  const auto send = [&](const std::string& conv, Actor author, OutboxStatus status) {
    Draft d("d-" + conv, conv, "acc", {}, {}, "s", "b", {}, author, clock);
    store.save(OutboxItem("o-" + conv, d, author, clock.now(), status, std::nullopt, clock));
  };
  send("AG", Actor::agent("a1", "Claude"), OutboxStatus::waiting);
  send("ME", Actor::user(), OutboxStatus::waiting);
  send("HD", Actor::user(), OutboxStatus::held);
  store.save(
      Draft("draft-HD", std::string("HD"), "acc", {}, {}, "s", "b", {}, Actor::user(), clock));
  store.save(
      Draft("draft-DR", std::string("DR"), "acc", {}, {}, "s", "b", {}, Actor::user(), clock));
  store.save(
      Draft("draft-NU", std::string("NU"), "acc", {}, {}, "s", "b", {}, Actor::user(), clock));
  deliver();

  Conversation c = base();
  c.handoffId = "h1";
  EXPECT_EQ(chipOf(c), (Chip{"Codex working", "agent"}));
  c = base();
  c.id = "T";
  EXPECT_EQ(chipOf(c), (Chip{"Claude working", "agent"}));  // the settings' agent word
  // h3 is both named by the conversation and aimed at it, but being finished it yields no chip by
  // either route.
  c.id = "F";
  c.handoffId = "h3";
  EXPECT_EQ(chipOf(c), (Chip{"", ""}));
  c = base();
  // For a waiting reply the author decides: an agent's reads as answered, the owner's as still
  // sending.
  c.id = "AG";
  EXPECT_EQ(chipOf(c), (Chip{"Answered", "done"}));
  c.id = "ME";
  EXPECT_EQ(chipOf(c), (Chip{"Sending", "neutral"}));
  c.id = "HD";
  EXPECT_EQ(chipOf(c), (Chip{"Held for you", "needs"}));  // wins over its draft
  // Back to id X, which has no outbox item, so the label alone produces the same chip as a held
  // reply.
  c = base();
  c.actionLabel = "Held for you";
  EXPECT_EQ(chipOf(c), (Chip{"Held for you", "needs"}));
  c = base(ConversationState::waiting);
  c.id = "DR";
  c.waitingSince = at(8);
  EXPECT_EQ(chipOf(c), (Chip{"Draft ready", "agent"}));  // a draft wins over a return date
  c = base();
  c.id = "NU";
  // With a draft present, having come back changes the wording from "Draft ready" to the nudge.
  c.cameBackAt = at(8);
  EXPECT_EQ(chipOf(c), (Chip{"Send the nudge", "agent"}));
  c = base(ConversationState::waiting);
  // 26 March plus three days is 29 March, one day after the clock's 28 March.
  c.waitingSince = berlin(2026, 3, 26, 10, 0);  // two days ago, back after the default three
  EXPECT_EQ(chipOf(c), (Chip{"Back tomorrow", "neutral"}));
  c = base();
  // This label keeps the agent tone that a real draft gets, while free text such as the next one
  // gets the "needs" tone.
  c.actionLabel = "Draft ready";
  EXPECT_EQ(chipOf(c), (Chip{"Draft ready", "agent"}));
  c.actionLabel = "Send the cap table";
  EXPECT_EQ(chipOf(c), (Chip{"Send the cap table", "needs"}));
  c = base();
  c.lastFromMe = true;
  c.noteBy = Actor::agent("a1", "Claude");
  EXPECT_EQ(chipOf(c), (Chip{"Answered", "done"}));
  // The kind label shows when no earlier rule applies. Without one, as in the last check, a plain
  // conversation has no chip.
  c = base(ConversationState::fyi);
  c.kindLabel = "Newsletter";
  EXPECT_EQ(chipOf(c), (Chip{"Newsletter", "neutral"}));
  EXPECT_EQ(chipOf(base()), (Chip{"", ""}));
}

}  // namespace
}  // namespace norl
