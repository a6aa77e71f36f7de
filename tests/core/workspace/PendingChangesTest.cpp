// Conversation changes the mail server did not take: kept in the store, sent again later in the
// order made, folded together, and given up with the owner told.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/models/PendingMailChange.h"
#include "core/support/WorkspaceHarness.h"
#include "core/sync/PendingChanges.h"

namespace norl {
namespace {

using testing::WorkspaceHarness;

ConversationPatch pendingArchive(bool on = true) {
  ConversationPatch p;
  p.archived = on;
  return p;
}

class PendingChangesTest : public ::testing::Test {
 protected:
  PendingChangesTest() { setUp(h); }
  static void setUp(WorkspaceHarness& harness) {
    harness.addAccount("acc", "me@example.com");
    harness.addConversation("c1", "acc", "Lunch");
    harness.addConversation("c2", "acc", "Dinner");
  }
  Workspace& ws() { return *h.workspace; }
  testing::FakeMailProvider& provider() { return *h.mail.at("acc"); }
  std::optional<PendingMailChange> pending(const std::string& id) {
    return h.store.get<PendingMailChange>(id);
  }
  std::string lastSummary() { return h.entries().back().summary; }
  // One sync pass's push, at `seconds` from the start.
  std::optional<std::string> passAt(double seconds) {
    h.clock.set(h.at(seconds));
    return ws().sendPendingChanges("acc");
  }

  WorkspaceHarness h;
};

struct PassingFailure {
  const char* name;
  ProviderError error;
  bool answered;  // the server answered: its wait grows; else every pass tries again
};

class PassingFailureTest : public PendingChangesTest,
                           public ::testing::WithParamInterface<PassingFailure> {};

TEST_P(PassingFailureTest, KeptShownAndSentAgainOnALaterPass) {
  provider().failChanges(GetParam().error);
  ConversationPatch read = pendingArchive();
  read.read = true;
  read.addLabels = {"Trips"};
  ws().update({"c1"}, read, Actor::user());
  ws().waitForServerPushes();

  // Shown at once, kept for the server, and the entry does not say it was done there.
  EXPECT_TRUE(h.conversation("c1").archived);
  ASSERT_TRUE(pending("c1"));
  EXPECT_EQ(pending("c1")->remote().archived, true);
  EXPECT_EQ(lastSummary(), "You archived and marked read and labeled Trips “Lunch”" +
                               std::string(Workspace::kWaitingNote));

  // A sync that reads the server's old state does not undo it.
  auto synced = h.conversation("c1");
  synced.archived = false;
  synced.unread = true;
  synced.labels.clear();
  holdPendingChange(h.store, synced);
  EXPECT_TRUE(synced.archived);
  EXPECT_FALSE(synced.unread);
  EXPECT_EQ(synced.labels, std::vector<std::string>{"Trips"});

  // After the server's answer, passes before the wait is over leave it and a failing pass waits
  // longer; a server not reached sets no wait, so the first pass that reaches it sends it.
  const size_t before = provider().calls().size();
  const size_t tried = GetParam().answered ? 0 : 1;
  EXPECT_FALSE(passAt(1));
  EXPECT_EQ(provider().calls().size(), before + tried);
  passAt(3700);
  EXPECT_EQ(provider().calls().size(), before + 1 + tried);
  ASSERT_TRUE(pending("c1"));
  if (GetParam().answered)
    EXPECT_GE(pending("c1")->nextAttemptAt, h.at(3700 + 60));
  else
    EXPECT_FALSE(pending("c1")->nextAttemptAt);
  EXPECT_EQ(pending("c1")->attempts, GetParam().answered ? 2 : 0);

  provider().failChanges(std::nullopt);
  EXPECT_FALSE(passAt(7400));
  ASSERT_EQ(provider().applied().size(), 1u);
  EXPECT_EQ(provider().applied()[0].change.archived, true);
  EXPECT_EQ(provider().applied()[0].change.read, true);
  EXPECT_EQ(provider().applied()[0].change.addLabels, std::vector<std::string>{"Trips"});
  EXPECT_FALSE(pending("c1"));
  EXPECT_EQ(lastSummary(), "You archived and marked read and labeled Trips “Lunch”");
  EXPECT_TRUE(h.conversation("c1").archived);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PassingFailureTest,
    ::testing::Values(
        PassingFailure{"Offline", ProviderError::offline("Cannot reach the server"), false},
        PassingFailure{"RateLimited", ProviderError::rateLimited(120), false},
        PassingFailure{"ServerFault", ProviderError::failedForNow("Google returned 503: busy"),
                       true},
        PassingFailure{"SessionEnded",
                       ProviderError::failedForNow("IMAP NO: the server ended the session: "
                                                   "shutting down"),
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PendingChangesTest, APermanentRefusalShowsTheServersStateAndTellsTheOwner) {
  provider().failChanges(ProviderError::failed("Google returned 400: Invalid label"));
  ConversationPatch trash;
  trash.trashed = true;
  ws().update({"c1"}, trash, Actor::user());
  ws().waitForServerPushes();

  EXPECT_FALSE(h.conversation("c1").trashed);
  EXPECT_FALSE(pending("c1"));
  EXPECT_EQ(lastSummary(),
            "You moved to trash “Lunch” (the server did not take it: Google returned 400: Invalid "
            "label; Norl shows what the server holds)");
  const Account account = h.store.get<Account>("acc").value();
  EXPECT_EQ(account.status, AccountStatus::error);
  const std::string notice =
      "The server did not take a change to “Lunch”: Google returned 400: Invalid label. Norl "
      "shows it as the server has it.";
  EXPECT_EQ(account.statusDetail, notice);
  // The account's status keeps saying so for a day, whatever the syncs after it.
  EXPECT_EQ(passAt(3600), notice);
  EXPECT_FALSE(passAt(86400 + 10));
}

// The server holds every change until the test lets it go: the owner's changes are stored, given
// their entries and announced meanwhile, and reach the server afterwards in the order made.
TEST_F(PendingChangesTest, TheOwnersChangesAreStoredAndShownWhileTheServerHoldsTheirPush) {
  h.addConversation("c3", "acc", "Breakfast");
  const auto caller = std::this_thread::get_id();
  std::latch answer(1);
  std::mutex seenMutex;
  std::vector<bool> onCaller;
  std::vector<bool> entryStored;
  provider().duringApply = [&](const Conversation& c) {
    const bool here = std::this_thread::get_id() == caller;
    {
      std::lock_guard g(seenMutex);
      onCaller.push_back(here);
      const auto entries = h.store.all<ActivityEntry>();
      entryStored.push_back(std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
        return e.target == "conversation:" + c.id;
      }));
    }
    // Held on the server's side only; waiting on the caller's own thread would never end.
    if (!here) answer.wait();
  };
  std::vector<std::set<std::string>> posts;
  const auto sub = h.store.subscribe([&](const auto& kinds) { posts.push_back(kinds); });

  ws().update({"c1"}, pendingArchive(), Actor::user());
  // Stored with its entry and announced at once (the clock stands still: no burst's delay).
  EXPECT_TRUE(h.conversation("c1").archived);
  ASSERT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.entries()[0].summary, "You archived “Lunch”");
  h.queue.runReady();
  ASSERT_FALSE(posts.empty());
  EXPECT_TRUE(posts.back().contains("conversation"));
  EXPECT_TRUE(posts.back().contains("activity"));

  // Two more while the first push is still held.
  ws().update({"c2"}, pendingArchive(), Actor::user());
  ConversationPatch done;
  done.state = ConversationState::done;
  ws().update({"c3"}, done, Actor::user());
  EXPECT_TRUE(h.conversation("c2").archived);
  EXPECT_EQ(h.conversation("c3").state, ConversationState::done);
  EXPECT_EQ(h.entries().size(), 3u);
  EXPECT_TRUE(provider().applied().empty());

  answer.count_down();
  ws().waitForServerPushes();
  {
    std::lock_guard g(seenMutex);
    EXPECT_EQ(onCaller, std::vector<bool>(3, false));
    EXPECT_EQ(entryStored, std::vector<bool>(3, true));
  }
  const auto applied = provider().applied();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0].conversationId, "c1");
  EXPECT_EQ(applied[1].conversationId, "c2");
  EXPECT_EQ(applied[2].conversationId, "c3");
  EXPECT_EQ(applied[2].change.archived, true);
  for (const char* id : {"c1", "c2", "c3"}) EXPECT_FALSE(pending(id)) << id;
  for (const auto& e : h.entries())
    EXPECT_FALSE(e.summary.ends_with(Workspace::kWaitingNote)) << e.summary;
}

TEST_F(PendingChangesTest, TheOwnersUndoAndOpeningDoNotWaitForTheServer) {
  const auto caller = std::this_thread::get_id();
  std::vector<bool> onCaller;
  std::mutex seenMutex;
  provider().duringApply = [&](const Conversation&) {
    std::lock_guard g(seenMutex);
    onCaller.push_back(std::this_thread::get_id() == caller);
  };
  ASSERT_TRUE(h.conversation("c1").unread);
  ws().markOpened("c1");
  EXPECT_FALSE(h.conversation("c1").unread);
  ws().update({"c2"}, pendingArchive(), Actor::user());
  ws().waitForServerPushes();
  ws().undo(h.entries().back().id, Actor::user());
  EXPECT_FALSE(h.conversation("c2").archived);
  ws().waitForServerPushes();

  const auto applied = provider().applied();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0].change.read, true);
  EXPECT_EQ(applied[1].change.archived, true);
  EXPECT_EQ(applied[2].change.archived, false);
  std::lock_guard g(seenMutex);
  EXPECT_EQ(onCaller, std::vector<bool>(3, false));
}

// A later change supersedes an earlier one the server did not take: changed back after a try the
// server answered and refused for now, nothing goes; after a try that went unanswered (the server
// may have taken it), the change back goes as well.
TEST_F(PendingChangesTest, ALaterChangeSupersedesAnEarlierOne) {
  struct Case {
    const char* name;
    ProviderError failure;  // of each change's first try
    bool sent;              // the changes back go to the server
  };
  const Case cases[] = {
      {"a try unanswered", ProviderError::offline("down"), true},
      {"a try refused for now", ProviderError::failedForNow("Google returned 503: busy"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceHarness fresh;
    setUp(fresh);
    auto& provider = *fresh.mail.at("acc");
    auto& ws = *fresh.workspace;
    provider.failChanges(c.failure);
    ConversationPatch read;
    read.read = true;
    read.addLabels = {"Trips"};
    ConversationPatch unread;
    unread.read = false;
    unread.removeLabels = {"Trips"};
    const std::pair<const char*, ConversationPatch> changes[] = {
        {"c1", pendingArchive()}, {"c1", pendingArchive(false)}, {"c2", read}, {"c2", unread}};
    for (const auto& [id, patch] : changes) {
      ws.update({id}, patch, Actor::user());
      ws.waitForServerPushes();
    }

    provider.failChanges(std::nullopt);
    fresh.clock.set(fresh.at(3600));
    (void)ws.sendPendingChanges("acc");
    const auto applied = provider.applied();
    if (c.sent) {
      ASSERT_EQ(applied.size(), 2u);
      EXPECT_EQ(applied[0].change.archived, false);
      EXPECT_EQ(applied[1].change.read, false);
      EXPECT_EQ(applied[1].change.removeLabels, std::vector<std::string>{"Trips"});
    } else {
      EXPECT_TRUE(applied.empty());
    }
    EXPECT_FALSE(fresh.store.get<PendingMailChange>("c1"));
    EXPECT_FALSE(fresh.store.get<PendingMailChange>("c2"));
    for (const auto& e : fresh.entries())
      EXPECT_FALSE(e.summary.ends_with(Workspace::kWaitingNote)) << e.summary;
  }
}

TEST_F(PendingChangesTest, PendingChangesGoInTheOrderMade) {
  provider().failChanges(ProviderError::offline("down"));
  ws().update({"c2"}, pendingArchive(), Actor::user());
  ws().waitForServerPushes();
  h.clock.advance(1);
  ws().update({"c1"}, pendingArchive(), Actor::user());
  ws().waitForServerPushes();
  h.clock.advance(1);
  // A later change to c2 moves it behind c1.
  ConversationPatch read;
  read.read = true;
  ws().update({"c2"}, read, Actor::user());
  ws().waitForServerPushes();

  provider().failChanges(std::nullopt);
  passAt(3600);
  const auto applied = provider().applied();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].conversationId, "c1");
  EXPECT_EQ(applied[1].conversationId, "c2");
  EXPECT_EQ(applied[1].change.archived, true);
  EXPECT_EQ(applied[1].change.read, true);
}

TEST_F(PendingChangesTest, AnUnreachableServerStopsThePassAndDoesNotUseUpTheTries) {
  provider().failChanges(ProviderError::offline("down"));
  ws().update({"c1"}, pendingArchive(), Actor::user());
  ws().waitForServerPushes();
  ws().update({"c2"}, pendingArchive(), Actor::user());
  ws().waitForServerPushes();
  const size_t before = provider().calls().size();
  passAt(3600);
  // The first fails; the second is not tried against a server that cannot be reached.
  EXPECT_EQ(provider().calls().size(), before + 1);

  for (int pass = 2; pass <= 40; ++pass) passAt(3600.0 * pass);
  ASSERT_TRUE(pending("c1"));
  EXPECT_TRUE(h.conversation("c1").archived);
  // A week without reaching the server gives it up.
  passAt(Workspace::kMaxChangeAge + 3600);
  EXPECT_FALSE(pending("c1"));
  EXPECT_FALSE(h.conversation("c1").archived);
}

// Access revoked while changes go out: the account says so at once (not after its next sync), and
// the change waits for the owner to sign in again, its tries not used up.
TEST_F(PendingChangesTest, ASignInRevokedWhileAChangeGoesMarksTheAccountAtOnce) {
  provider().failChanges(ProviderError::needsSignIn("Google sign-in expired or was revoked"));
  ws().update({"c1"}, pendingArchive(), Actor::user());
  ws().waitForServerPushes();
  const auto account = h.store.get<Account>("acc");
  EXPECT_EQ(account->status, AccountStatus::needsSignIn);
  EXPECT_EQ(account->statusDetail, "Google sign-in expired or was revoked");
  ASSERT_TRUE(pending("c1"));
  EXPECT_EQ(pending("c1")->attempts, 0);
}

TEST_F(PendingChangesTest, TriesTheServerAnsweredRunOut) {
  provider().failChanges(ProviderError::failedForNow("Google returned 503: busy"));
  ws().update({"c1"}, pendingArchive(), Actor::user());  // the first try
  for (int64_t pass = 1; pass < Workspace::kMaxChangeAttempts - 1; ++pass) {
    passAt(3600.0 * static_cast<double>(pass));
    ws().waitForServerPushes();
    ASSERT_TRUE(pending("c1")) << pass;
  }
  passAt(3600.0 * static_cast<double>(Workspace::kMaxChangeAttempts));
  EXPECT_FALSE(pending("c1"));
  EXPECT_FALSE(h.conversation("c1").archived);
  EXPECT_EQ(h.store.get<Account>("acc")->status, AccountStatus::error);
  EXPECT_NE(lastSummary().find("the server did not take it: Google returned 503: busy"),
            std::string::npos);
}

TEST_F(PendingChangesTest, MarkOpenedAndUndoGoThroughTheSameKeeping) {
  provider().failChanges(ProviderError::offline("down"));
  ws().markOpened("c1");
  ws().waitForServerPushes();
  EXPECT_FALSE(h.conversation("c1").unread);
  ASSERT_TRUE(pending("c1"));
  EXPECT_EQ(pending("c1")->remote().read, true);

  // Undoing an archive whose try went unanswered goes too: the server may have taken it.
  ws().update({"c2"}, pendingArchive(), Actor::user());
  ws().waitForServerPushes();
  ws().undo(h.entries().back().id, Actor::user());
  ws().waitForServerPushes();
  EXPECT_FALSE(h.conversation("c2").archived);

  provider().failChanges(std::nullopt);
  passAt(3600);
  const auto applied = provider().applied();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].conversationId, "c1");
  EXPECT_EQ(applied[1].conversationId, "c2");
  EXPECT_EQ(applied[1].change.archived, false);
  EXPECT_FALSE(pending("c1"));
  EXPECT_FALSE(pending("c2"));
}

// A change goes for the messages the owner saw, so a reply that comes meanwhile stays new; a record
// kept before the messages were noted still loads, and goes for those dated no later than it.
TEST_F(PendingChangesTest, AChangeActsOnTheMessagesItWasMadeOn) {
  const Person bob("Bob", "bob@example.com");
  const Person me("Me", "me@example.com");
  h.addMessage("m1", "c1", bob, {me}, -600, false);
  provider().failChanges(ProviderError::offline("down"));
  ConversationPatch read = pendingArchive();
  read.read = true;
  ws().update({"c1"}, read, Actor::user());
  ws().waitForServerPushes();
  h.addMessage("m2", "c1", Person("Carol", "carol@example.com"), {me}, 100, false);

  // A sync that brings the reply: new again, although the read and the archive wait.
  auto synced = h.conversation("c1");
  synced.unread = true;
  synced.archived = false;
  holdPendingChange(h.store, synced);
  EXPECT_TRUE(synced.unread);
  EXPECT_FALSE(synced.archived);

  provider().failChanges(std::nullopt);
  passAt(3600);
  ASSERT_EQ(provider().applied().size(), 1u);
  EXPECT_EQ(provider().applied()[0].change.messageIds, std::vector<std::string>{"m1"});

  // As a record of an earlier version kept it: no messages named.
  const auto old = decodeJson<PendingMailChange>(
      R"({"id":"c1","accountId":"acc","subject":"Lunch","archived":{"value":true,"server":false},)"
      R"("labels":[],"order":7,"madeAt":)" +
      std::to_string(toSeconds(h.at(0))) + R"(,"activityIds":[]})");
  EXPECT_FALSE(old.archived->messages);
  h.store.save(old);
  passAt(7200);
  ASSERT_EQ(provider().applied().size(), 2u);
  EXPECT_EQ(provider().applied()[1].change.archived, true);
  EXPECT_EQ(provider().applied()[1].change.messageIds, std::vector<std::string>{"m1"});
  EXPECT_FALSE(pending("c1"));
}

// Passes that cannot reach the server set no waits that would let a later change overtake an
// earlier one: the first pass that reaches it sends every waiting change, in the order made.
TEST_F(PendingChangesTest, AfterAnOutageEveryChangeGoesInTheOrderMade) {
  h.addConversation("c3", "acc", "Tea");
  provider().failChanges(ProviderError::offline("down"));
  for (const char* id : {"c1", "c2", "c3"}) {
    ws().update({id}, pendingArchive(), Actor::user());
    ws().waitForServerPushes();
    h.clock.advance(1);
  }
  for (double t = 30; t <= 200; t += 30) passAt(t);
  provider().failChanges(std::nullopt);
  passAt(230);
  std::vector<std::string> order;
  for (const auto& a : provider().applied()) order.push_back(a.conversationId);
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c3"}));
  for (const char* id : {"c1", "c2", "c3"}) EXPECT_FALSE(pending(id)) << id;
}

// A server asking to wait a little is waited out within the pass and the replay goes on; a longer
// wait ends the pass and keeps the changes in order for the next one.
TEST_F(PendingChangesTest, AServersShortWaitIsWaitedOutWithinThePass) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back("w" + std::to_string(i));
    h.addConversation(ids.back(), "acc", "Note " + std::to_string(i));
  }
  provider().failChanges(ProviderError::offline("down"));
  for (const auto& id : ids) ws().update({id}, pendingArchive(), Actor::user());
  ws().waitForServerPushes();
  provider().failChanges(std::nullopt);

  double retryAfter = 2;
  int tries = 0;
  provider().duringApply = [&](const Conversation&) {
    if (++tries % 3 == 0) throw ProviderError::rateLimited(retryAfter);
  };
  std::vector<double> waits;
  ws().replayWait = [&](double seconds, std::stop_token) {
    waits.push_back(seconds);
    h.clock.advance(seconds);
  };
  passAt(30);
  EXPECT_EQ(provider().applied().size(), 6u);
  EXPECT_EQ(waits, (std::vector<double>{2, 2}));
  for (const auto& id : ids) EXPECT_FALSE(pending(id)) << id;

  for (const auto& id : ids) {
    provider().failChanges(ProviderError::offline("down"));
    ws().update({id}, pendingArchive(false), Actor::user());
    ws().waitForServerPushes();
  }
  provider().failChanges(std::nullopt);
  retryAfter = 600;
  tries = 1;
  waits.clear();
  passAt(60);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(provider().applied().size(), 7u);
  ASSERT_TRUE(pending(ids[1]));
  EXPECT_FALSE(pending(ids[1])->nextAttemptAt);
  provider().duringApply = nullptr;
  passAt(90);
  EXPECT_EQ(provider().applied().size(), 12u);
  EXPECT_EQ(provider().applied()[7].conversationId, ids[1]);
}

// Every road a conversation change takes keeps the messages it was made on: the window, an
// agent's tool (with and without the owner's sorting left alone), opening, and undo.
TEST_F(PendingChangesTest, EveryRoadActsOnTheMessagesItWasMadeOn) {
  const Person me("Me", "me@example.com");
  const Actor agent = h.addAgent("a1", "Helper").actor();
  struct Road {
    const char* name;
    std::function<void()> change;
  };
  const Road roads[] = {
      {"window", [this] { ws().update({"c1"}, pendingArchive(), Actor::user()); }},
      {"agent", [&] { ws().update({"c1"}, pendingArchive(), agent); }},
      {"agent leaving the owner's sorting",
       [&] {
         std::vector<std::string> ownerSet;
         ConversationPatch done;
         done.state = ConversationState::done;
         ws().updateKeepingOwnerState({"c1"}, done, agent, ownerSet);
       }},
      {"opened", [this] { ws().markOpened("c1"); }},
      {"undo",
       [this] {
         provider().failChanges(std::nullopt);
         ws().update({"c1"}, pendingArchive(), Actor::user());
         ws().waitForServerPushes();
         provider().failChanges(ProviderError::offline("down"));
         ws().undo(h.entries().back().id, Actor::user());
         ws().waitForServerPushes();
       }},
  };
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string first = "r" + std::to_string(++n);
    h.store.deleteChildren<Message>("c1");
    h.store.remove<Conversation>("c1");
    h.addConversation("c1", "acc", "Lunch");
    h.addMessage(first, "c1", Person("Bob", "bob@example.com"), {me}, -600, false);
    provider().failChanges(ProviderError::offline("down"));
    road.change();
    ws().waitForServerPushes();
    ASSERT_TRUE(pending("c1"));
    h.addMessage(first + "-reply", "c1", Person("Carol", "carol@example.com"), {me}, 100, false);
    provider().failChanges(std::nullopt);
    const size_t before = provider().applied().size();
    passAt(3600.0 * n);
    ASSERT_EQ(provider().applied().size(), before + 1);
    EXPECT_EQ(provider().applied().back().change.messageIds, std::vector<std::string>{first});
    EXPECT_FALSE(pending("c1"));
  }
}

TEST(PendingChangesQuitTest, APendingChangeOutlivesAQuit) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("norl-pending-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "norl.sqlite").string();
  {
    WorkspaceHarness first(path);
    first.addAccount("acc", "me@example.com");
    first.addConversation("c1", "acc", "Lunch");
    first.mail.at("acc")->failChanges(ProviderError::offline("down"));
    first.workspace->update({"c1"}, pendingArchive(), Actor::user());
    first.workspace->waitForServerPushes();
  }
  {
    WorkspaceHarness second(path);
    second.mail["acc"] = std::make_shared<testing::FakeMailProvider>("acc");
    EXPECT_TRUE(second.conversation("c1").archived);
    ASSERT_TRUE(second.store.get<PendingMailChange>("c1"));
    second.clock.set(second.at(3600));
    second.workspace->sendPendingChanges("acc");
    const auto applied = second.mail.at("acc")->applied();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].change.archived, true);
    EXPECT_FALSE(second.store.get<PendingMailChange>("c1"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norl
