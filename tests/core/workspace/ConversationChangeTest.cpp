/*
 * Drives Workspace::update and markOpened against a harness with a store, a settable clock and a
 * fake mail provider, and checks what ends up in the store, the activity log and the provider. A
 * patch is applied to the stored conversations before update returns, while the matching remote
 * change is pushed afterwards. That is why waitForServerPushes has to come before any look at the
 * outcome of a push. Tests that need a special starting point save it straight to the store, past
 * update, so that it leaves no activity entry behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/support/WorkspaceHarness.h"
#include "core/util/Log.h"

namespace norl {
namespace {

using testing::WorkspaceHarness;

class ConversationChangeTest : public ::testing::Test {
 protected:
  // A fresh conversation is unread and in state needsYou. Tests that need another start, such as
  // one already read, change the stored copy first.
  ConversationChangeTest() {
    h.addAccount("acc", "me@example.com");
    h.addConversation("c1", "acc", "Lunch");
    h.addConversation("c2", "acc", "Dinner");
  }
  Workspace& ws() { return *h.workspace; }
  testing::FakeMailProvider& provider() { return *h.mail.at("acc"); }
  // Calling back() on an empty vector is undefined, so an empty log records a failure and yields a
  // default entry instead; the test then goes on to its own checks.
  ActivityEntry lastEntry() {
    auto all = h.entries();
    EXPECT_FALSE(all.empty());
    return all.empty() ? ActivityEntry() : all.back();
  }

  WorkspaceHarness h;
};

TEST_F(ConversationChangeTest, ReadOnlyPatchWritesAReadEntry) {
  ConversationPatch read;
  read.read = true;
  const auto out = ws().update({"c1"}, read, Actor::user());
  ws().waitForServerPushes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].unread);
  auto e = lastEntry();
  EXPECT_EQ(e.activityKind, ActivityKind::read);
  EXPECT_EQ(e.summary, "You marked read “Lunch”");
  EXPECT_EQ(e.target, "conversation:c1");
  EXPECT_EQ(e.count, 1);
  // There is something to undo because c1 was unread before; compare
  // NoOpChangeStillWritesAnEntryWithoutUndo.
  ASSERT_TRUE(e.undo);

  h.clock.advance(1);
  // The patch still marks as read, but with archived set as well it is no longer read-only, so the
  // entry's kind becomes change.
  read.archived = true;
  ws().update({"c2"}, read, Actor::user());
  ws().waitForServerPushes();
  EXPECT_EQ(lastEntry().activityKind, ActivityKind::change);
}

TEST_F(ConversationChangeTest, AgentsReadOnlyChangesDoNotCountTowardsTheChangeCap) {
  // With a cap of 2, two rounds over c1 and c2 would add up to 4 if reads were counted. Both
  // rounds pass, so a recorded read uses up nothing, although a single call is still measured
  // against the cap.
  h.store.updateSettings([](AppSettings& s) { s.rules.changeCapPerHour = 2; });
  const auto agent = h.addAgent("a1", "Helper").actor();
  ConversationPatch read;
  read.read = true;
  ws().update({"c1", "c2"}, read, agent);  // passes the check with 2, recorded as a read
  ws().update({"c1", "c2"}, read, agent);
  // The same two conversations passed twice above, so it is the repeated c1 that tips this call
  // over: three ids as listed against a cap of 2. The check accepts any WorkspaceError, not one
  // given message.
  EXPECT_THROW(ws().update({"c1", "c2", "c1"}, read, agent), WorkspaceError);
}

TEST_F(ConversationChangeTest, DoneArchivesLocallyAndRemotelyUnlessArchivedIsGiven) {
  ConversationPatch done;
  done.state = ConversationState::done;
  EXPECT_TRUE(ws().update({"c1"}, done, Actor::user())[0].archived);
  // An explicit archived wins over the one that done implies, both in the store and in the change
  // sent to the server.
  done.archived = false;
  EXPECT_FALSE(ws().update({"c2"}, done, Actor::user())[0].archived);
  // The provider's list is filled by the pushes, so it is complete only after this wait. The
  // changes are expected in the order of the update calls: c1 first, then c2.
  ws().waitForServerPushes();
  const auto applied = provider().applied();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].change.archived, true);
  EXPECT_EQ(applied[1].change.archived, false);
  EXPECT_FALSE(applied[0].change.read);
}

TEST_F(ConversationChangeTest, StateChangeSetsTheWaitingClockAndClearsRuleFields) {
  // Gives c1 the fields that an earlier return or a sorting rule could have left, so that the test
  // can see them being cleared by a real change of state.
  auto c = h.conversation("c1");
  c.cameBackAt = h.at(-50);
  c.kindLabel = "Newsletter";
  c.sortRule = "bulk";
  h.store.save(c);
  const auto agent = h.addAgent("a1", "Helper").actor();

  ConversationPatch waiting;
  waiting.state = ConversationState::waiting;
  auto after = ws().update({"c1"}, waiting, agent)[0];
  EXPECT_EQ(after.waitingSince, h.now());
  EXPECT_FALSE(after.cameBackAt);
  EXPECT_FALSE(after.kindLabel);
  EXPECT_FALSE(after.sortRule);
  EXPECT_EQ(after.stateSetBy, agent);

  // The same state again keeps the clock and the labels but still takes the actor.
  after.cameBackAt = h.at(-5);
  after.kindLabel = "Receipt";
  after.sortRule = "bulk";
  h.store.save(after);
  h.clock.advance(100);
  const auto again = ws().update({"c1"}, waiting, Actor::user())[0];
  ws().waitForServerPushes();
  // h.at counts from the harness's starting time, not from the current clock. The waiting began at
  // 0 and the clock has since moved by 100, so a restarted wait would show h.at(100) here.
  EXPECT_EQ(again.waitingSince, h.at(0));
  EXPECT_EQ(again.cameBackAt, h.at(-5));
  EXPECT_EQ(again.kindLabel, "Receipt");
  // Unlike kindLabel, sortRule is dropped even when the state stays the same.
  EXPECT_FALSE(again.sortRule);
  EXPECT_EQ(again.stateSetBy, Actor::user());

  // A new state and a kind label at once keeps the new label.
  ConversationPatch aside;
  aside.state = ConversationState::fyi;
  aside.kindLabel = "Offer";
  const auto fyi = ws().update({"c1"}, aside, Actor::user())[0];
  ws().waitForServerPushes();
  EXPECT_EQ(fyi.kindLabel, "Offer");
  // Leaving the waiting state clears its start time, so a later wait cannot inherit an old one.
  EXPECT_FALSE(fyi.waitingSince);
}

// A patch field has three meanings: absent leaves the stored value alone, a value replaces it, and
// an empty text clears it. The stored optional ends up unset after clearing, not holding an empty
// string.
TEST_F(ConversationChangeTest, EmptyTextsClearAndAbsentFieldsStay) {
  auto c = h.conversation("c1");
  c.reason = "Asked you";
  c.actionLabel = "Reply";
  c.snoozedUntil = h.at(500);
  h.store.save(c);

  ConversationPatch patch;
  patch.actionLabel = "";
  auto after = ws().update({"c1"}, patch, Actor::user())[0];
  ws().waitForServerPushes();
  EXPECT_EQ(after.reason, "Asked you");
  EXPECT_FALSE(after.actionLabel);

  h.clock.advance(1);
  // Starts from an empty patch, so the actionLabel of the first step is not sent again.
  patch = {};
  patch.reason = "";
  // A time has no empty form and an absent one means no change, so distantPast stands for "clear
  // the snooze". The entry's wording follows from it: brought back, not put off.
  patch.snoozedUntil = ConversationPatch::distantPast();
  after = ws().update({"c1"}, patch, Actor::user())[0];
  ws().waitForServerPushes();
  EXPECT_FALSE(after.reason);
  EXPECT_FALSE(after.snoozedUntil);
  EXPECT_EQ(lastEntry().summary, "You brought back “Lunch”");
}

TEST_F(ConversationChangeTest, LabelsAreMergedSortedAndCanonicallyDistinct) {
  auto c = h.conversation("c1");
  // From b, a, b the patch adds a and c and removes b. Both copies of b go, a is not doubled, and
  // a, c remain.
  c.labels = {"b", "a", "b"};
  h.store.save(c);
  ConversationPatch patch;
  patch.addLabels = {"a", "c"};
  patch.removeLabels = {"b"};
  EXPECT_EQ(ws().update({"c1"}, patch, Actor::user())[0].labels,
            (std::vector<std::string>{"a", "c"}));

  c = h.conversation("c2");
  // The two spellings of café differ in bytes, one with a single é and one with e plus a combining
  // accent, but are canonically equal, so one is kept. Z and z stay apart, and Z sorts first
  // because capitals come before small letters in byte order.
  c.labels = {"z", "caf\u00e9", "cafe\u0301", "Z"};
  h.store.save(c);
  // Even an empty patch tidies the stored labels.
  EXPECT_EQ(ws().update({"c2"}, {}, Actor::user())[0].labels,
            (std::vector<std::string>{"Z", "caf\u00e9", "z"}));
  // A patch with no label lists pushes nothing.
  ws().waitForServerPushes();
  // The one push is that of c1, whose patch did name labels.
  EXPECT_EQ(provider().applied().size(), 1u);
}

TEST_F(ConversationChangeTest, NoOpChangeStillWritesAnEntryWithoutUndo) {
  auto c = h.conversation("c1");
  c.unread = false;
  h.store.save(c);
  ConversationPatch read;
  read.read = true;
  ws().update({"c1"}, read, Actor::user());
  ws().waitForServerPushes();
  const auto e = lastEntry();
  EXPECT_FALSE(e.undo);
  // The count is the number of conversations named in the call, not of those that changed.
  EXPECT_EQ(e.count, 1);
}

TEST_F(ConversationChangeTest, UndoPayloadKeepsOnlyRevertsThatChangedSomething) {
  auto c = h.conversation("c2");
  c.state = ConversationState::fyi;
  h.store.save(c);
  ConversationPatch aside;
  aside.state = ConversationState::fyi;
  ws().update({"c1", "c2"}, aside, Actor::user());
  ws().waitForServerPushes();
  const auto e = lastEntry();
  EXPECT_EQ(e.summary, "You set aside 2 conversations");
  // An entry has a target when it is about one conversation; with two there is no single one to
  // point to.
  EXPECT_FALSE(e.target);
  EXPECT_EQ(e.count, 2);
  ASSERT_TRUE(e.undo);
  const auto* reverts = e.undo->as<UndoPayload::Conversations>();
  ASSERT_NE(reverts, nullptr);
  // c2 only changed stateSetBy (rule -> user); c1 changed state and stateSetBy.
  ASSERT_EQ(reverts->reverts.size(), 2u);
  EXPECT_EQ(reverts->reverts[0].id, "c1");
  // Reverts follow the order of the ids, so index 1 is c2. Its state was already fyi, and only the
  // fields that really changed are listed.
  EXPECT_EQ(reverts->reverts[1].fields,
            (std::vector<ConversationRevert::Field>{ConversationRevert::Field::stateSetBy}));
}

// The unknown id comes last on purpose. Since c1 and c2 stay as they were, all ids are looked up
// before the first conversation is saved, logged or pushed.
TEST_F(ConversationChangeTest, MissingIdChangesNothingAndNamesIt) {
  ConversationPatch done;
  done.state = ConversationState::done;
  try {
    ws().update({"c1", "c2", "c3"}, done, Actor::user());
    ws().waitForServerPushes();
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e, WorkspaceError::notFound("conversation c3"));
  }
  EXPECT_EQ(h.conversation("c1").state, ConversationState::needsYou);
  EXPECT_TRUE(h.entries().empty());
  EXPECT_TRUE(provider().calls().empty());
}

TEST_F(ConversationChangeTest, AgentsNameAtMost200ConversationsTheOwnerAny) {
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) {
    ids.push_back("m" + std::to_string(i));
    h.addConversation(ids.back());
  }
  const auto agent = h.addAgent("a1", "Helper").actor();
  ConversationPatch read;
  read.read = true;
  try {
    ws().update(ids, read, agent);
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_STREQ(e.what(), "Invalid: 200 conversations at most per change");
  }
  // Going over the list limit is refused as invalid input and does not pause the agent.
  EXPECT_FALSE(h.store.get<AgentRecord>("a1")->paused);
  // The same 201 ids succeed for the owner, which also shows that the refused call did not depend
  // on the conversations themselves.
  EXPECT_EQ(ws().update(ids, read, Actor::user()).size(), 201u);
}

TEST_F(ConversationChangeTest, AgentLabelNamesAreCheckedBeforeAnyProvider) {
  const auto agent = h.addAgent("a1", "Helper").actor();
  // The limit counts bytes, not characters: 252 x's plus two é's are 254 characters but 252 + 2 *
  // 2 = 256 bytes, one too many. The line separator U+2028 counts as a line break although it is
  // not an ASCII control character.
  const std::vector<std::pair<std::string, const char*>> bad = {
      {"Work\r\n* 1 FETCH", "Invalid: label names may not hold line breaks or control characters"},
      {"tab\there", "Invalid: label names may not hold line breaks or control characters"},
      {"line\u2028sep", "Invalid: label names may not hold line breaks or control characters"},
      {std::string(256, 'x'), "Invalid: label names are at most 255 bytes"},
      {std::string(252, 'x') + "\u00e9\u00e9", "Invalid: label names are at most 255 bytes"}};
  for (const auto& [label, message] : bad) {
    // Names to remove are sent to the server just like names to add, so both lists go through the
    // same check.
    for (bool add : {true, false}) {
      ConversationPatch patch;
      (add ? patch.addLabels : patch.removeLabels).push_back(label);
      try {
        ws().update({"c1"}, patch, agent);
        ADD_FAILURE() << label;
      } catch (const WorkspaceError& e) {
        EXPECT_STREQ(e.what(), message);
      }
    }
  }
  EXPECT_TRUE(provider().calls().empty());
  EXPECT_TRUE(h.conversation("c1").labels.empty());

  ConversationPatch fine;
  // Exactly 255 bytes is still allowed, and so are slashes and accented letters.
  fine.addLabels = {std::string(255, 'x'), "Projects/Été"};
  EXPECT_NO_THROW(ws().update({"c1"}, fine, agent));
  // The owner's labels are the owner's business.
  ConversationPatch owners;
  owners.addLabels = {"two\nlines"};
  EXPECT_NO_THROW(ws().update({"c2"}, owners, Actor::user()));
}

TEST_F(ConversationChangeTest, LocalAccountChangesStayLocal) {
  h.addAccount("local", "", AccountKind::local);
  h.addConversation("l1", "local");
  ConversationPatch done;
  done.state = ConversationState::done;
  // Done implies archived here too, since that rule acts on the stored conversation and needs no
  // server.
  EXPECT_TRUE(ws().update({"l1"}, done, Actor::user())[0].archived);
  EXPECT_TRUE(provider().calls().empty());
}

// A refusal for good: that conversation shows what the server holds again, and the entry says so.
TEST_F(ConversationChangeTest, ProviderRefusalIsLoggedShownAndTheRestGoOn) {
  provider().failFor("c1");
  // The capture has to exist before the update, because the failure is logged while the pushes
  // run.
  LogCapture log;
  ConversationPatch archive;
  archive.archived = true;
  ws().update({"c1", "c2"}, archive, Actor::user());
  // Putting c1 back and adding the refusal to the entry both follow from the push, so the checks
  // below need it finished.
  ws().waitForServerPushes();
  EXPECT_EQ(provider().calls(), (std::vector<std::string>{"apply:c1", "apply:c2"}));
  EXPECT_FALSE(h.conversation("c1").archived);
  EXPECT_TRUE(h.conversation("c2").archived);
  EXPECT_EQ(log.messages("mail"),
            (std::vector<std::string>{"Remote change failed for c1: server said no"}));
  EXPECT_EQ(lastEntry().summary,
            "You archived 2 conversations (the server did not take it for “Lunch”: server said "
            "no; Norl shows what the server holds)");
}

TEST_F(ConversationChangeTest, RemoteChangeCarriesFlagsAndLabelsOfThePatch) {
  ConversationPatch patch;
  patch.trashed = true;
  patch.read = false;
  patch.addLabels = {"x"};
  patch.removeLabels = {"y"};
  ws().update({"c1"}, patch, Actor::user());
  ws().waitForServerPushes();
  const auto applied = provider().applied();
  ASSERT_EQ(applied.size(), 1u);
  RemoteMailChange expected;
  expected.trashed = true;
  expected.read = false;
  expected.addLabels = {"x"};
  expected.removeLabels = {"y"};
  // Comparing the whole struct also catches a field the patch never set, such as archived,
  // slipping into the push.
  EXPECT_EQ(applied[0].change, expected);
}

// Owner changes from two threads on one conversation: each read-change-save is one step, so no
// label is lost.
TEST_F(ConversationChangeTest, OverlappingChangesOfOneConversationLoseNothing) {
  auto add = [&](char prefix) {
    for (int i = 0; i < 40; ++i) {
      ConversationPatch patch;
      // The prefix keeps the threads' labels apart, a0 to a39 and b0 to b39, so a full result is 2
      // * 40 = 80.
      patch.addLabels = {std::string(1, prefix) + std::to_string(i)};
      ws().update({"c1"}, patch, Actor::user());
      ws().waitForServerPushes();
    }
  };
  {
    // Each jthread joins when this block ends, so the labels are counted after both threads are
    // done.
    std::jthread a(add, 'a');
    std::jthread b(add, 'b');
  }
  EXPECT_EQ(h.conversation("c1").labels.size(), 80u);
}

TEST_F(ConversationChangeTest, MarkOpened) {
  LogCapture log;
  auto c = h.conversation("c1");
  c.unread = false;
  h.store.save(c);
  ws().markOpened("c1");
  ws().waitForServerPushes();
  // An already read conversation has its messages loaded but no read mark pushed.
  EXPECT_EQ(provider().calls(), (std::vector<std::string>{"load:c1"}));

  // The read mark reaches the server from the account's lane, beside the loading.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  ws().markOpened("c2");  // unread
  // Checked before the wait: the local read mark does not depend on the server's answer.
  EXPECT_FALSE(h.conversation("c2").unread);
  ws().waitForServerPushes();
  EXPECT_EQ(sorted(provider().calls()),
            (std::vector<std::string>{"apply:c2", "load:c1", "load:c2"}));
  EXPECT_EQ(provider().applied().back().change.read, true);
  // Opening a conversation marks it read without an activity entry, unlike a read patch through
  // update.
  EXPECT_TRUE(h.entries().empty());

  // Failures are logged; a server that refuses the read for good has it shown unread again.
  h.addConversation("c3");
  provider().failFor("c3");
  EXPECT_NO_THROW(ws().markOpened("c3"));
  ws().waitForServerPushes();
  EXPECT_TRUE(h.conversation("c3").unread);
  EXPECT_EQ(sorted(log.messages("mail")),
            (std::vector<std::string>{"Loading the messages of c3 failed: server said no",
                                      "Remote mark read failed for c3: server said no"}));
  // An unknown id is not an error for markOpened, whereas update throws notFound for one.
  EXPECT_NO_THROW(ws().markOpened("missing"));
}

}  // namespace
}  // namespace norl
