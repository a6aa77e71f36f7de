#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <thread>

#include "core/support/KillPoint.h"
#include "core/support/WorkspaceHarness.h"
#include "core/util/Log.h"

namespace norl {
namespace {

using testing::KillPoint;
using testing::WorkspaceHarness;

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    h.addAccount("acc", "me@example.com");
    h.addConversation("c1", "acc", "Lunch", ConversationState::needsYou,
                      {Person("Ann", "ann@x.org")});
    // The owner once wrote to ann, so she is no new recipient.
    h.addMessage("m0", "c1", Person("Ann", "ann@x.org"), {Person("", "me@example.com")}, -900,
                 false);
  }
  Workspace& ws() { return *h.workspace; }
  Draft draft(const std::string& id, std::vector<Person> to = {Person("Ann", "ann@x.org")},
              std::optional<std::string> conversation = "c1", std::vector<Person> cc = {}) {
    Draft d(id, std::move(conversation), "acc", std::move(to), std::move(cc), "Re: Lunch", "Sure",
            {}, Actor::user(), h.clock);
    h.store.save(d);
    return d;
  }
  void settings(bool askBeforeSend, bool newRecipientsWait = true, int64_t undoSeconds = 10) {
    h.store.updateSettings([&](AppSettings& s) {
      s.rules.askBeforeSend = askBeforeSend;
      s.rules.newRecipientsWait = newRecipientsWait;
      s.rules.undoSeconds = undoSeconds;
    });
  }
  OutboxItem item(const std::string& id) { return h.store.get<OutboxItem>(id).value(); }
  OutboxStatus status(const std::string& id) { return item(id).status; }
  // Sends the draft as the owner and lets the undo window pass.
  std::string queuedAndDue(const std::string& draftId) {
    const auto r = ws().send(draftId, Actor::user());
    h.clock.advance(10);
    return r.outboxId;
  }

  WorkspaceHarness h;
  const Actor sender = h.addAgent("a1", "Helper", AgentLevel::send).actor();
};

// A send that failed may still have reached the server: sending it again asks the sent mail first,
// and a message found there is not sent a second time; one not found goes again.
TEST_F(OutboxTest, ARetryLooksInTheSentMailFirst) {
  auto& mail = *h.mail["acc"];
  mail.searchSentMail(true);
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "it had left" : "it had not");
    mail.failSends(true);
    const std::string draftId = left ? "d1" : "d2";
    draft(draftId);
    const auto id = queuedAndDue(draftId);
    ws().processOutbox();
    ASSERT_EQ(status(id), OutboxStatus::failed);
    ASSERT_TRUE(item(id).draft.messageIdHeader);
    if (left)
      mail.addToSentMail(Message("m-left", "c1", "acc", "p-left", item(id).draft.messageIdHeader,
                                 {}, Person("", "me@example.com"), {Person("Ann", "ann@x.org")}, {},
                                 h.now(), "Re: Lunch", "Sure", std::nullopt, {}, true,
                                 std::nullopt));
    mail.failSends(false);
    const size_t sends = mail.sent().size();
    ws().retry(id);
    h.clock.advance(10);
    ws().processOutbox();
    EXPECT_EQ(status(id), OutboxStatus::sent);
    EXPECT_EQ(mail.sent().size(), sends + (left ? 0 : 1));
    if (left) EXPECT_EQ(item(id).sentMessageId, "m-left");
  }
}

TEST_F(OutboxTest, OwnerSendQueuesWithUndoWindowAndCanBeTakenBack) {
  settings(true);  // the owner is never held, even when every message needs approval
  draft("d1");
  const auto r = ws().send("d1", Actor::user());
  EXPECT_EQ(r, SendResult::queued(r.outboxId, h.at(10)));
  EXPECT_FALSE(h.store.get<Draft>("d1"));
  const auto o = item(r.outboxId);
  EXPECT_EQ(o.status, OutboxStatus::waiting);
  EXPECT_EQ(o.author, Actor::user());
  EXPECT_EQ(o.queuedAt, h.now());
  const auto e = h.entries().back();
  EXPECT_EQ(e.activityKind, ActivityKind::send);
  EXPECT_EQ(e.summary, "You sent \u201CRe: Lunch\u201D to Ann");
  EXPECT_EQ(e.target, "conversation:c1");
  EXPECT_EQ(e.undo->as<UndoPayload::CancelOutbox>()->id, r.outboxId);
  EXPECT_EQ(ws().pendingOutbox().size(), 1u);

  // Before it is due nothing leaves; cancelling brings the draft back under its id.
  ws().processOutbox();
  EXPECT_TRUE(h.mail["acc"]->sent().empty());
  h.clock.advance(3);
  EXPECT_TRUE(ws().cancel(r.outboxId));
  EXPECT_EQ(status(r.outboxId), OutboxStatus::cancelled);
  EXPECT_EQ(h.store.get<Draft>("d1")->updatedAt, h.now());
  EXPECT_FALSE(ws().cancel(r.outboxId));
  EXPECT_TRUE(ws().pendingOutbox().empty());
  h.clock.advance(60);
  ws().processOutbox();
  EXPECT_TRUE(h.mail["acc"]->sent().empty());
}

// The wall clock stepped back an hour (NTP, or the owner) while messages wait: each leaves when
// its own window has passed, not an hour later, and sendAfter stays as it was stored.
TEST_F(OutboxTest, AClockSetBackHoldsNoMessageLongerThanItsWindow) {
  settings(false, false);
  const auto stepBack = [&](double into) {
    h.clock.advance(into - 3600);
    h.steady.advance(into);
  };
  const auto waitOut = [&](const std::string& id, double rest) {
    const Date stored = item(id).sendAfter;
    h.steady.advance(rest - 1);
    h.clock.advance(rest - 1);
    ws().processOutbox();
    EXPECT_EQ(status(id), OutboxStatus::waiting) << "a second early";
    h.steady.advance(1);
    h.clock.advance(1);
    ws().processOutbox();
    EXPECT_EQ(item(id).sendAfter, stored);
  };

  // A send in its undo window.
  draft("d1");
  const auto sent = ws().send("d1", Actor::user()).outboxId;
  stepBack(4);
  ws().processOutbox();
  EXPECT_EQ(status(sent), OutboxStatus::waiting);
  waitOut(sent, 6);
  EXPECT_EQ(status(sent), OutboxStatus::sent);

  // A retry of a failed send, and a released hold, wait their new windows the same way.
  h.mail["acc"]->failSends(true);
  draft("d2");
  const auto retried = ws().send("d2", Actor::user()).outboxId;
  h.clock.advance(10);
  ws().processOutbox();
  ASSERT_EQ(status(retried), OutboxStatus::failed);
  h.mail["acc"]->failSends(false);
  ws().retry(retried);
  stepBack(2);
  waitOut(retried, 8);
  EXPECT_EQ(status(retried), OutboxStatus::sent);

  settings(true, false);
  draft("d3");
  const auto held = ws().send("d3", sender).outboxId;
  ASSERT_EQ(status(held), OutboxStatus::held);
  ws().release(held);
  stepBack(0);
  waitOut(held, 10);
  EXPECT_EQ(status(held), OutboxStatus::sent);

  // A wait stored before this run (the clock set back while Norl was not running) is held to the
  // owner's window from the first look.
  OutboxItem earlier = item(held);
  earlier.id = "earlier";
  earlier.status = OutboxStatus::waiting;
  earlier.sendAfter = addSeconds(h.now(), 3600 + 10);
  h.store.save(earlier);
  ws().processOutbox();
  waitOut("earlier", 10);
  EXPECT_EQ(status("earlier"), OutboxStatus::sent);
}

TEST_F(OutboxTest, RefusalsWriteNothing) {
  struct Row {
    const char* name;
    std::vector<Person> to, cc;
    std::string error;
  };
  const std::vector<Row> rows{
      {"no recipient", {}, {}, "Invalid: the draft has no recipient"},
      {"bad to",
       {Person("", "ann@x.org"), Person("", "bad\"one")},
       {},
       "Invalid: \"bad\\\"one\" is not a valid email address"},
      {"bad cc",
       {},
       {Person("", "x@y\n.org")},
       "Invalid: \"x@y\\n.org\" is not a valid email address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    draft("bad", row.to, "c1", row.cc);
    try {
      ws().send("bad", Actor::user());
      ADD_FAILURE() << "sent";
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
    EXPECT_TRUE(h.store.get<Draft>("bad"));
  }
  EXPECT_THROW(ws().send("missing", Actor::user()), WorkspaceError);
  // Only cc is enough.
  draft("cc-only", {}, "c1", {Person("Ann", "ann@x.org")});
  EXPECT_EQ(ws().send("cc-only", Actor::user()).which, SendResult::Case::queued);
  EXPECT_EQ(h.store.all<OutboxItem>().size(), 1u);
  EXPECT_TRUE(h.entries().size() == 1);
}

TEST_F(OutboxTest, AgentLevelsAndHoldReasons) {
  // A draft-level agent cannot send.
  const Actor drafter = h.addAgent("a2", "Drafter").actor();
  draft("d0");
  try {
    ws().send("d0", drafter);
    ADD_FAILURE();
  } catch (const WorkspaceError& e) {
    EXPECT_STREQ(e.what(), "Not allowed: Drafter is at the Sort and draft level and cannot send");
  }

  struct Row {
    const char* name;
    bool handoff, attachment, ask, newWait;
    std::vector<Person> to;
    std::optional<std::string> reason;
  };
  const std::vector<Row> rows{
      {"known recipient goes", false, false, false, true, {Person("Ann", "ann@x.org")}, {}},
      {"one new recipient", false, false, false, true, {Person("Zed", "zed@x.org")}, "Zed is new"},
      {"two new, the second without a name",
       false,
       false,
       false,
       true,
       {Person("Zed", "zed@x.org"), Person("", "yo@x.org")},
       "Zed, yo@x.org are new"},
      {"new recipients allowed", false, false, false, false, {Person("Zed", "zed@x.org")}, {}},
      {"approve every message wins over new recipients",
       false,
       false,
       true,
       true,
       {Person("Zed", "zed@x.org")},
       "You asked to approve every message before it leaves"},
      {"hand-off attachments win",
       true,
       true,
       true,
       true,
       {Person("Ann", "ann@x.org")},
       "It has attachments"},
      {"attachments of an ordinary agent are fine",
       false,
       true,
       false,
       true,
       {Person("Ann", "ann@x.org")},
       {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    h.clock.advance(1);  // one entry per instant
    settings(row.ask, row.newWait);
    auto record = h.store.get<AgentRecord>("a1").value();
    record.isHandoff = row.handoff;
    h.store.save(record);
    const std::string id = "d" + std::to_string(++n);
    Draft d = draft(id, row.to);
    if (row.attachment) {
      d.attachmentPaths = {"/tmp/file.pdf"};
      h.store.save(d);
    }
    const auto r = ws().send(id, sender);
    EXPECT_FALSE(h.store.get<Draft>(id));
    if (!row.reason) {
      EXPECT_EQ(r.which, SendResult::Case::queued);
      EXPECT_EQ(status(r.outboxId), OutboxStatus::waiting);
      continue;
    }
    EXPECT_EQ(r, SendResult::held(r.outboxId, *row.reason));
    const auto o = item(r.outboxId);
    EXPECT_EQ(o.status, OutboxStatus::held);
    EXPECT_EQ(o.holdReason, row.reason);
    const auto c = h.conversation("c1");
    EXPECT_EQ(c.state, ConversationState::needsYou);
    EXPECT_EQ(c.stateSetBy, sender);
    EXPECT_EQ(c.actionLabel, "Held for you");
    EXPECT_EQ(c.reason, "Helper wanted to send this. " + *row.reason + ".");
    const auto e = h.entries().back();
    EXPECT_EQ(e.activityKind, ActivityKind::held);
    EXPECT_FALSE(e.undo);
    EXPECT_EQ(e.summary.rfind("Helper wanted to write to ", 0), 0u);
    EXPECT_NE(e.summary.find(". Held: " + *row.reason), std::string::npos);
  }
}

// The whole life of items: who may move them where, and what each move leaves behind.
TEST_F(OutboxTest, SendHoldCancelReleaseRetryTable) {
  settings(true);
  draft("held");
  const auto held = ws().send("held", sender).outboxId;
  settings(false);
  draft("waiting");
  const auto waiting = ws().send("waiting", Actor::user()).outboxId;
  draft("failed");
  const auto failed = ws().send("failed", Actor::user()).outboxId;
  h.mail["acc"]->failSends(true);
  h.clock.advance(10);
  ws().processOutbox();  // both due items fail
  h.mail["acc"]->failSends(false);
  EXPECT_EQ(status(failed), OutboxStatus::failed);
  EXPECT_EQ(item(failed).error, "server said no");
  ASSERT_EQ(status(waiting), OutboxStatus::failed);
  ws().retry(waiting);
  EXPECT_EQ(status(waiting), OutboxStatus::waiting);
  EXPECT_FALSE(item(waiting).error);
  EXPECT_EQ(item(waiting).sendAfter, h.at(20));
  h.clock.advance(10);
  ws().processOutbox();
  const auto sent = waiting;
  ASSERT_EQ(status(sent), OutboxStatus::sent);
  draft("cancelled");
  const auto cancelled = ws().send("cancelled", Actor::user()).outboxId;
  ASSERT_TRUE(ws().cancel(cancelled));
  OutboxItem sending = item(failed);
  sending.id = "sending";
  sending.status = OutboxStatus::sending;
  h.store.save(sending);

  enum class Op { release, cancel, retry };
  struct Row {
    const char* name;
    std::string id;
    Op op;
    std::optional<std::string> error;  // refused with this text
    bool result;                       // cancel's answer
    OutboxStatus after;
  };
  const std::string notHeld = "Invalid: only a held message can be released";
  const std::string notFailed = "Invalid: only a message that failed can be sent again";
  const std::vector<Row> rows{
      {"release sent", sent, Op::release, notHeld, false, OutboxStatus::sent},
      {"release sending", "sending", Op::release, notHeld, false, OutboxStatus::sending},
      {"release cancelled", cancelled, Op::release, notHeld, false, OutboxStatus::cancelled},
      {"release failed", failed, Op::release, notHeld, false, OutboxStatus::failed},
      {"release missing", "nope", Op::release, {}, false, OutboxStatus::waiting},
      {"retry held", held, Op::retry, notFailed, false, OutboxStatus::held},
      {"retry sent", sent, Op::retry, notFailed, false, OutboxStatus::sent},
      {"retry missing", "nope", Op::retry, "Not found: message nope", false, OutboxStatus::waiting},
      {"cancel sent", sent, Op::cancel, {}, false, OutboxStatus::sent},
      {"cancel sending", "sending", Op::cancel, {}, false, OutboxStatus::sending},
      {"cancel cancelled", cancelled, Op::cancel, {}, false, OutboxStatus::cancelled},
      {"cancel missing", "nope", Op::cancel, {}, false, OutboxStatus::waiting},
      {"cancel failed", failed, Op::cancel, {}, true, OutboxStatus::cancelled},
      {"release held", held, Op::release, {}, false, OutboxStatus::waiting},
      {"release it again", held, Op::release, notHeld, false, OutboxStatus::waiting},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      bool result = false;
      switch (row.op) {
        case Op::release:
          ws().release(row.id);
          break;
        case Op::cancel:
          result = ws().cancel(row.id);
          break;
        case Op::retry:
          ws().retry(row.id);
          break;
      }
      EXPECT_FALSE(row.error);
      EXPECT_EQ(result, row.result);
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(row.error, std::string(e.what()));
    }
    if (row.id != "nope") EXPECT_EQ(status(row.id), row.after);
  }
  // The failed item's draft is back; the released one waits a new undo window with no reason.
  EXPECT_TRUE(h.store.get<Draft>("failed"));
  EXPECT_EQ(item(held).sendAfter, addSeconds(h.now(), 10));
  EXPECT_FALSE(item(held).holdReason);
  EXPECT_EQ(h.mail["acc"]->sent().size(), 1u);
}

TEST_F(OutboxTest, ProcessingSendsNewestFirstAndUpdatesConversations) {
  auto c = h.conversation("c1");
  c.state = ConversationState::done;
  h.store.save(c);
  draft("older");
  ws().send("older", Actor::user());
  h.clock.advance(1);
  draft("newer", {Person("Bo", "bo@x.org")}, std::nullopt);
  const auto fresh = ws().send("newer", Actor::user()).outboxId;
  h.clock.advance(10);
  ws().processOutbox();
  const auto sent = h.mail["acc"]->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, "newer");
  EXPECT_EQ(sent[1].id, "older");

  // A reply to a Done conversation leaves it Done and counts the message.
  c = h.conversation("c1");
  EXPECT_EQ(c.state, ConversationState::done);
  EXPECT_EQ(c.messageCount, 2);
  EXPECT_TRUE(c.lastFromMe);
  EXPECT_EQ(c.snippet, "Sure");
  // A new message makes its own conversation in Their turn.
  const auto o = item(fresh);
  ASSERT_TRUE(o.sentMessageId);
  const auto message = h.store.get<Message>(*o.sentMessageId).value();
  EXPECT_TRUE(message.isFromMe);
  EXPECT_FALSE(message.sentBy);
  EXPECT_EQ(h.store.value(MailProvider::bodyMarkKey(message.id)), "1") << "its whole body is here";
  const auto made = h.conversation(message.conversationId);
  EXPECT_EQ(made.state, ConversationState::waiting);
  EXPECT_EQ(made.messageCount, 1);
  EXPECT_TRUE(made.lastFromMe);
  EXPECT_EQ(made.accountId, "acc");
  EXPECT_FALSE(made.unread);
}

TEST_F(OutboxTest, AgentReplyMovesYourTurnToTheirTurn) {
  settings(false, false, 0);
  draft("d1");
  const auto id = ws().send("d1", sender).outboxId;
  ws().processOutbox();  // undoSeconds 0: due at once
  EXPECT_EQ(status(id), OutboxStatus::sent);
  const auto c = h.conversation("c1");
  EXPECT_EQ(c.state, ConversationState::waiting);
  EXPECT_EQ(c.stateSetBy, sender);
  EXPECT_FALSE(c.reason);
  EXPECT_EQ(h.store.get<Message>(*item(id).sentMessageId)->sentBy, sender);
}

TEST_F(OutboxTest, FailuresEndInTheItem) {
  LogCapture log;
  // No account.
  draft("orphan");
  auto d = h.store.get<Draft>("orphan").value();
  d.conversationId.reset();
  d.accountId = "gone";
  h.store.save(d);
  const auto orphan = ws().send("orphan", Actor::user()).outboxId;
  h.clock.advance(10);
  ws().processOutbox();
  EXPECT_EQ(status(orphan), OutboxStatus::failed);
  EXPECT_EQ(item(orphan).error, "No account for this message");

  // Left sending by a quit.
  OutboxItem stuck = item(orphan);
  stuck.id = "stuck";
  stuck.status = OutboxStatus::sending;
  h.store.save(stuck);
  ws().recoverInterruptedSends();
  EXPECT_EQ(status("stuck"), OutboxStatus::failed);
  EXPECT_EQ(item("stuck").error,
            "Norl quit while sending. Check your Sent folder before sending again.");
  EXPECT_TRUE(log.contains("Message stuck was sending when Norl quit; marked failed"));
}

// The server took the message but the store would not keep the copy: marking it failed would
// invite a second send, so it is sent and the failure is only logged.
TEST(OutboxStoreFailure, AcceptedMessageStaysSentWhenStoringFails) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("norl-outbox-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    WorkspaceHarness h((dir / "norl.sqlite").string());
    h.addAccount("acc", "me@example.com");
    h.addConversation("c1");
    Draft d("d1", "c1", "acc", {Person("Ann", "ann@x.org")}, {}, "Hi", "Body", {}, Actor::user(),
            h.clock);
    h.store.save(d);
    const auto id = h.workspace->send("d1", Actor::user()).outboxId;
    h.clock.advance(10);
    {
      // A trigger refusing message rows stands in for a full disk.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir / "norl.sqlite").c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db,
                             "CREATE TRIGGER no_messages BEFORE INSERT ON docs WHEN "
                             "NEW.kind = 'message' BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    LogCapture log;
    h.workspace->processOutbox();
    const auto o = h.store.get<OutboxItem>(id).value();
    EXPECT_EQ(o.status, OutboxStatus::sent);
    EXPECT_FALSE(o.error);
    EXPECT_TRUE(log.contains("could not store the sent message"));
    EXPECT_EQ(h.store.removeValuesWithoutDocument(MailProvider::bodyMarkKey(""), Message::kind), 0u)
        << "no body mark outlives the message";
    EXPECT_FALSE(h.store.get<Draft>("d1"));
    EXPECT_EQ(h.mail["acc"]->sent().size(), 1u);
    // And it is never sent again.
    h.clock.advance(60);
    h.workspace->processOutbox();
    EXPECT_EQ(h.mail["acc"]->sent().size(), 1u);
  }
  std::filesystem::remove_all(dir);
}

// A cancel that arrives while the provider is sending must not claim the message back.
TEST_F(OutboxTest, CancelDuringSendReportsTheMessageLeft) {
  draft("d1");
  const auto id = ws().send("d1", Actor::user()).outboxId;
  std::optional<bool> cancelled;
  h.mail["acc"]->duringSend = [&](const Draft&) { cancelled = ws().cancel(id); };
  h.clock.advance(10);
  ws().processOutbox();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(status(id), OutboxStatus::sent);
  EXPECT_FALSE(h.store.get<Draft>("d1"));
}

// A reply enters Their turn the way every other road does, so "No answer in N days" can fire;
// a new message's conversation starts the same way.
TEST_F(OutboxTest, SentMailWaitsForAnAnswer) {
  auto c = h.conversation("c1");
  c.sortRule = "fromPerson";
  c.kindLabel = "Newsletter";
  c.cameBackAt = h.at(-60);
  h.store.save(c);
  draft("reply");
  const auto reply = queuedAndDue("reply");
  draft("new", {Person("Bo", "bo@x.org")}, std::nullopt);
  const auto fresh = queuedAndDue("new");
  ws().processOutbox();

  const auto sentReply = h.store.get<Message>(*item(reply).sentMessageId).value();
  c = h.conversation("c1");
  EXPECT_EQ(c.state, ConversationState::waiting);
  EXPECT_EQ(c.waitingSince, sentReply.date);
  EXPECT_EQ(sentReply.date, h.now());
  EXPECT_FALSE(c.sortRule);
  EXPECT_FALSE(c.kindLabel);
  EXPECT_FALSE(c.cameBackAt);
  const auto sentNew = h.store.get<Message>(*item(fresh).sentMessageId).value();
  const auto made = h.conversation(sentNew.conversationId);
  EXPECT_EQ(made.state, ConversationState::waiting);
  EXPECT_EQ(made.waitingSince, sentNew.date);

  h.clock.advance(3 * 86400);
  const auto back = ws().returnWaiting(h.now());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(h.conversation("c1").reason, "No answer in 3 days");
}

// The provider's look-up stores what it finds: the message is counted once. A reply whose
// conversation was removed while it left gets a conversation of its own, as a new message does.
TEST_F(OutboxTest, RecoveryCountsAFoundMessageOnceAndARemovedConversationIsMadeAgain) {
  OutboxItem stuck;
  stuck.id = "stuck";
  stuck.draft = draft("dstuck");
  stuck.draft.messageIdHeader = "<stuck@example.com>";
  stuck.author = sender;
  stuck.queuedAt = h.now();
  stuck.sendAfter = h.now();
  stuck.status = OutboxStatus::sending;
  h.store.save(stuck);
  h.store.remove<Draft>("dstuck");
  h.mail["acc"]->searchSentMail(true);
  h.mail["acc"]->storesFound = true;
  Message onServer;
  onServer.id = "m-stuck";
  onServer.conversationId = "c1";
  onServer.accountId = "acc";
  onServer.providerMessageId = "p-stuck";
  onServer.messageIdHeader = "<stuck@example.com>";
  onServer.date = h.now();
  h.mail["acc"]->addToSentMail(onServer);
  ws().recoverInterruptedSends();
  EXPECT_EQ(status("stuck"), OutboxStatus::sent);
  EXPECT_EQ(h.store.children<Message>("c1").size(), 2u);
  EXPECT_EQ(h.conversation("c1").messageCount, 2);
  EXPECT_EQ(h.conversation("c1").state, ConversationState::waiting);

  settings(false, false, 0);
  draft("d2");
  const auto id = ws().send("d2", Actor::user()).outboxId;
  h.store.remove<Conversation>("c1");
  ws().processOutbox();
  EXPECT_EQ(status(id), OutboxStatus::sent);
  const auto m = h.store.get<Message>(*item(id).sentMessageId).value();
  const auto made = h.store.get<Conversation>(m.conversationId);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->messageCount, 1);
  EXPECT_EQ(made->state, ConversationState::waiting);
  EXPECT_TRUE(made->lastFromMe);
}

// A message the server took before a quit is found in the sent mail and counts as sent; one the
// sent mail lacks, or that the provider cannot look for, fails as before.
TEST_F(OutboxTest, InterruptedSendAsksTheSentMail) {
  struct Row {
    const char* name;
    bool searching, delivered, hasMessageId;
    OutboxStatus status;
    const char* error;
  };
  const char* checkSent = "Norl quit while sending. Check your Sent folder before sending again.";
  const std::vector<Row> rows{
      {"found in the sent mail", true, true, true, OutboxStatus::sent, ""},
      // The provider looked and it is not there: no reason to send the owner looking.
      {"not in the sent mail", true, false, true, OutboxStatus::failed,
       "Norl quit before this message left. You can send it again."},
      {"provider cannot tell", false, true, true, OutboxStatus::failed, checkSent},
      {"no Message-ID recorded", true, true, false, OutboxStatus::failed, checkSent},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "stuck" + std::to_string(++n);
    OutboxItem stuck;
    stuck.id = id;
    stuck.draft = draft("d" + id);
    if (row.hasMessageId) stuck.draft.messageIdHeader = "<" + id + "@example.com>";
    stuck.author = sender;
    stuck.queuedAt = h.now();
    stuck.sendAfter = h.now();
    stuck.status = OutboxStatus::sending;
    h.store.save(stuck);
    h.store.remove<Draft>("d" + id);
    h.mail["acc"]->searchSentMail(row.searching);
    Message onServer;
    onServer.id = "m-" + id;
    onServer.conversationId = "c1";
    onServer.accountId = "acc";
    onServer.providerMessageId = "p-" + id;
    onServer.messageIdHeader = "<" + id + "@example.com>";
    onServer.date = h.now();
    if (row.delivered) h.mail["acc"]->addToSentMail(onServer);
    const int64_t before = h.conversation("c1").messageCount;

    ws().recoverInterruptedSends();
    const auto o = item(id);
    EXPECT_EQ(o.status, row.status);
    if (row.status == OutboxStatus::sent) {
      EXPECT_EQ(o.sentMessageId, onServer.id);
      const auto m = h.store.get<Message>(onServer.id).value();
      EXPECT_TRUE(m.isFromMe);
      EXPECT_EQ(m.sentBy, sender);
      const auto c = h.conversation("c1");
      EXPECT_EQ(c.messageCount, before + 1);
      EXPECT_EQ(c.state, ConversationState::waiting);
      EXPECT_EQ(c.waitingSince, onServer.date);
    } else {
      EXPECT_EQ(o.error, row.error);
      EXPECT_FALSE(h.store.get<Message>(onServer.id));
    }
    // Back to a state in which the next row's item can be recovered.
    auto c = h.conversation("c1");
    c.state = ConversationState::needsYou;
    h.store.save(c);
  }
  // Every send carries the Message-ID chosen before it left, and the item keeps it.
  draft("plain");
  const auto plain = queuedAndDue("plain");
  ws().processOutbox();
  const auto sent = h.mail["acc"]->sent().back();
  ASSERT_TRUE(sent.messageIdHeader);
  EXPECT_EQ(item(plain).draft.messageIdHeader, sent.messageIdHeader);
  EXPECT_TRUE(sent.messageIdHeader->ends_with("@example.com>"));
}

// A workspace over a database file in a folder of its own, so a kill point can be set in it.
class OutboxKillTest : public ::testing::Test {
 protected:
  struct Bed {
    explicit Bed(const std::filesystem::path& folder)
        : database(prepared(folder) / "norl.sqlite"), h(database.string()) {
      h.addAccount("acc", "me@example.com");
      h.addConversation("c1");
      h.mail["acc"]->searchSentMail(true);
    }
    static const std::filesystem::path& prepared(const std::filesystem::path& folder) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      return folder;
    }
    void draft(const std::string& id, std::optional<std::string> conversation = "c1") {
      h.store.save(Draft(id, std::move(conversation), "acc", {Person("Ann", "ann@x.org")}, {}, "Hi",
                         "Body", {}, Actor::user(), h.clock));
    }
    std::filesystem::path database;
    WorkspaceHarness h;
  };

  std::unique_ptr<Bed> bed(int n) { return std::make_unique<Bed>(root / std::to_string(n)); }
  ~OutboxKillTest() override { std::filesystem::remove_all(root); }

  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("norl-outbox-kill-" + std::to_string(::getpid()));
};

TEST_F(OutboxKillTest, SendNeverLeavesTheDraftBesideItsItem) {
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    auto b = bed(n);
    b->draft("d1");
    {
      KillPoint kill(b->database, n);
      try {
        (void)b->h.workspace->send("d1", Actor::user());
      } catch (const std::exception&) {
      }
    }
    const bool queued = !b->h.store.all<OutboxItem>().empty();
    EXPECT_NE(queued, b->h.store.get<Draft>("d1").has_value());
  }
}

TEST_F(OutboxKillTest, CancelNeverLosesTheDraft) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto b = bed(n);
    b->draft("d1");
    const auto id = b->h.workspace->send("d1", Actor::user()).outboxId;
    {
      KillPoint kill(b->database, n);
      try {
        (void)b->h.workspace->cancel(id);
      } catch (const std::exception&) {
      }
    }
    const bool cancelled = b->h.store.get<OutboxItem>(id)->status == OutboxStatus::cancelled;
    EXPECT_EQ(cancelled, b->h.store.get<Draft>("d1").has_value());
  }
}

// Killed anywhere after the server took it, a new message is after the next start stored once,
// in a conversation of its own, and never sent twice.
TEST_F(OutboxKillTest, AcceptedMessageIsStoredWholeAfterRestart) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    auto b = bed(n);
    b->draft("d1", std::nullopt);
    auto& ws = *b->h.workspace;
    const auto id = ws.send("d1", Actor::user()).outboxId;
    b->h.clock.advance(10);
    {
      KillPoint kill(b->database, n);
      ws.processOutbox();
    }
    ws.recoverInterruptedSends();
    b->h.clock.advance(60);
    ws.processOutbox();

    EXPECT_EQ(b->h.mail["acc"]->sent().size(), 1u);
    const auto o = b->h.store.get<OutboxItem>(id).value();
    EXPECT_EQ(o.status, OutboxStatus::sent);
    // A store that refuses the whole result still gets the item marked sent; its copy then
    // comes with the next sync. A stored copy always has its conversation.
    const auto messages = b->h.store.all<Message>();
    ASSERT_LE(messages.size(), 1u);
    if (messages.empty()) {
      EXPECT_FALSE(o.sentMessageId);
      continue;
    }
    EXPECT_EQ(o.sentMessageId, messages[0].id);
    const auto c = b->h.store.get<Conversation>(messages[0].conversationId);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->messageCount, 1);
  }
}

// The disk fills after an item was claimed: the store refuses the send's outcome while the
// program runs on. Once writes go through again the next outbox run stores it, and a later start
// finds nothing a quit cut short: the owner is not told that Norl quit.
TEST_F(OutboxKillTest, AnOutcomeTheDiskRefusedIsStoredOnceItCanBe) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the server took it" : "the server refused it");
    auto b = bed(taken ? 10 : 11);
    b->draft("d1");
    auto& ws = *b->h.workspace;
    const auto id = ws.send("d1", Actor::user()).outboxId;
    b->h.clock.advance(10);
    b->h.mail["acc"]->failSends(!taken);
    {
      KillPoint full(b->database, 2);  // the claim is stored, nothing after it
      ws.processOutbox();
      EXPECT_EQ(b->h.store.get<OutboxItem>(id)->status, OutboxStatus::sending);
    }
    b->h.mail["acc"]->failSends(false);
    ws.processOutbox();
    EXPECT_EQ(b->h.store.get<OutboxItem>(id)->status,
              taken ? OutboxStatus::sent : OutboxStatus::failed);
    ws.recoverInterruptedSends();
    const auto o = b->h.store.get<OutboxItem>(id).value();
    EXPECT_EQ(o.status, taken ? OutboxStatus::sent : OutboxStatus::failed);
    EXPECT_EQ(o.error.has_value(), !taken);
    EXPECT_EQ(o.error.value_or("").find("Norl quit"), std::string::npos) << o.error.value_or("");
    EXPECT_EQ(b->h.mail["acc"]->sent().size(), taken ? 1u : 0u);
  }
}

// The owner's Send and agents' send tools racing on the same drafts: each draft is queued once,
// and every other caller is told it is not found.
TEST_F(OutboxKillTest, RacingSendsQueueEachDraftOnce) {
  auto b = bed(0);
  b->h.store.updateSettings([](AppSettings& s) {
    s.rules.sendCapPerHour = 100000;
    s.rules.newRecipientsWait = false;
  });
  const std::vector<Actor> actors{Actor::user(),
                                  b->h.addAgent("a1", "One", AgentLevel::send).actor(),
                                  b->h.addAgent("a2", "Two", AgentLevel::send).actor()};
  constexpr int kThreads = 8;
  struct Case {
    const char* name;
    int drafts;
  };
  for (const Case& c : {Case{"one draft", 1}, Case{"a set of drafts", 40}}) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < (c.drafts == 1 ? 25 : 1); ++round) {
      std::vector<std::string> ids;
      for (int i = 0; i < c.drafts; ++i) {
        ids.push_back(std::string(c.name).substr(0, 3) + std::to_string(round) + "-" +
                      std::to_string(i));
        b->draft(ids.back(), i % 2 ? std::optional<std::string>("c1") : std::nullopt);
      }
      std::atomic<int> queued{0}, notFound{0}, other{0};
      std::latch go(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          go.arrive_and_wait();
          for (int i = 0; i < c.drafts; ++i) {
            const std::string& id = ids[(i + t * 5) % c.drafts];
            try {
              (void)b->h.workspace->send(id, actors[t % actors.size()]);
              ++queued;
            } catch (const WorkspaceError& e) {
              ++(std::string(e.what()) == "Not found: draft " + id ? notFound : other);
            } catch (const std::exception&) {
              ++other;
            }
          }
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(queued, c.drafts);
      EXPECT_EQ(notFound, c.drafts * (kThreads - 1));
      EXPECT_EQ(other, 0);
      std::map<std::string, int> items;
      for (const auto& o : b->h.store.all<OutboxItem>()) ++items[o.draft.id];
      for (const auto& id : ids) {
        EXPECT_EQ(items[id], 1) << id;
        EXPECT_FALSE(b->h.store.get<Draft>(id)) << id;
      }
    }
  }
}

}  // namespace
}  // namespace norl
