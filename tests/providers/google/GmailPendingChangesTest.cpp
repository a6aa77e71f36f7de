// The owner's conversation changes on a Gmail account while Gmail answers 503, 429 or drops the
// connection: through the workspace as the window calls it, against the strict Gmail fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/models/PendingMailChange.h"
#include "core/sync/ProviderRegistry.h"
#include "core/workspace/Workspace.h"
#include "providers/google/support/GmailBed.h"
#include "providers/support/MailIndex.h"

namespace norl::testing {
namespace {

using google::GmailMessage;

struct GmailPendingBed : GmailBed {
  ProviderRegistry registry;
  Workspace workspace{store, registry, clock};
  std::string conversationId;

  GmailPendingBed() {
    gmail.add(
        FakeGmail::thread("t1", {FakeGmail::message("m1", "t1", {"INBOX", "UNREAD"}, "ana@x.com",
                                                    "Plans", 1'700'000'000'000)}));
    registry.makeMail = [this](const Account&) {
      return std::shared_ptr<MailProvider>(&provider, [](MailProvider*) {});
    };
    provider.sync(store, true, {});
    conversationId = store.all<Conversation>().at(0).id;
    {
      std::lock_guard lock(gmail.mutex);
      gmail.labels.push_back(google::GmailLabel{"Label_9", "Trips", "user"});
    }
    // Filled, so a change's first request is the change itself (the label exists already).
    provider.refreshLabels();
  }
  // The thread's labels on the server (those of its message at `index`), by name for user labels.
  std::vector<std::string> serverLabels(size_t index = 0) {
    std::lock_guard lock(gmail.mutex);
    std::vector<std::string> out;
    for (const auto& id :
         gmail.find("t1")->messages->at(index).labelIds.value_or(std::vector<std::string>{})) {
      std::string name = id;
      for (const auto& l : gmail.labels)
        if (l.id == id) name = l.name;
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Conversation conversation() { return *store.get<Conversation>(conversationId); }
  // A provider as Norl makes one when it starts again: nothing of the one before but the store.
  std::unique_ptr<google::GmailProvider> restarted() {
    return std::make_unique<google::GmailProvider>(
        "acct",
        std::make_shared<const google::GoogleAPI>(
            std::make_shared<google::HttpSession>(),
            std::make_shared<google::StaticAccessToken>("tok"), throttle, Log::mail,
            [this](double seconds, std::stop_token) { backoffs.push_back(seconds); }),
        gmail.base(), clock);
  }
  // The next change's own request answered so: the history read before it, to learn what
  // changed at Gmail since the owner's view, goes through first.
  void failChange(FakeResponse response) {
    std::string now;
    {
      std::lock_guard lock(gmail.mutex);
      now = gmail.historyId;
    }
    gmail.server.enqueue(FakeResponse::json(R"({"historyId":")" + now + R"("})"));
    gmail.server.enqueue(std::move(response));
  }
};

struct GmailChange {
  const char* name;
  ConversationPatch patch;
  std::function<bool(const Conversation&)> shown;
  std::vector<std::string> onServer;  // the thread's labels once Gmail took it
};

ConversationPatch gmailPatch(const std::function<void(ConversationPatch&)>& fill) {
  ConversationPatch p;
  fill(p);
  return p;
}

struct GmailFault {
  const char* name;
  FakeResponse response;
};

TEST(GmailPendingChanges, AChangeGmailDidNotTakeIsKeptThroughSyncsAndSentLater) {
  const GmailChange changes[] = {
      {"archive",
       gmailPatch([](auto& p) { p.archived = true; }),
       [](const Conversation& c) { return c.archived; },
       {"UNREAD"}},
      {"mark read",
       gmailPatch([](auto& p) { p.read = true; }),
       [](const Conversation& c) { return !c.unread; },
       {"INBOX"}},
      {"trash",
       gmailPatch([](auto& p) { p.trashed = true; }),
       [](const Conversation& c) { return c.trashed; },
       {"INBOX", "TRASH", "UNREAD"}},
      {"label",
       gmailPatch([](auto& p) { p.addLabels = {"Trips"}; }),
       [](const Conversation& c) { return c.labels == std::vector<std::string>{"Trips"}; },
       {"INBOX", "Trips", "UNREAD"}},
  };
  const GmailFault faults[] = {
      {"503", FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503)},
      {"429", FakeResponse{429,
                           R"({"error":{"code":429,"message":"Too many requests"}})",
                           {{"Content-Type", "application/json"}, {"Retry-After", "20"}},
                           false}},
      {"dropped", FakeResponse::dropped()},
  };
  for (const auto& change : changes) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(change.name) + ", " + fault.name);
      GmailPendingBed bed;
      bed.failChange(fault.response);
      bed.workspace.update({bed.conversationId}, change.patch, Actor::user());
      bed.workspace.waitForServerPushes();
      EXPECT_EQ(bed.gmail.server.pending(), 0u);
      EXPECT_TRUE(change.shown(bed.conversation()));
      EXPECT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));
      EXPECT_TRUE(bed.store.all<ActivityEntry>().back().summary.ends_with(Workspace::kWaitingNote));
      EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"INBOX", "UNREAD"}));

      // No history record comes for what Gmail never did, and a full sync reads the old labels:
      // neither undoes the change.
      bed.provider.sync(bed.store, false, {});
      bed.provider.sync(bed.store, true, {});
      EXPECT_TRUE(change.shown(bed.conversation())) << "after the syncs";

      bed.clock.advance(3600);
      EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
      EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
      EXPECT_EQ(bed.serverLabels(), change.onServer);
      bed.provider.sync(bed.store, true, {});
      EXPECT_TRUE(change.shown(bed.conversation()));
      EXPECT_FALSE(
          bed.store.all<ActivityEntry>().back().summary.ends_with(Workspace::kWaitingNote));
    }
  }
}

TEST(GmailPendingChanges, ARefusalShowsWhatGmailHoldsAndTellsTheOwner) {
  GmailPendingBed bed;
  bed.failChange(FakeResponse::json(R"({"error":{"code":400,"message":"Invalid label"}})", 400));
  bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.archived = true; }),
                       Actor::user());
  bed.workspace.waitForServerPushes();
  EXPECT_FALSE(bed.conversation().archived);
  EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
  EXPECT_EQ(bed.account().status, AccountStatus::error);
  EXPECT_EQ(bed.account().statusDetail,
            "The server did not take a change to “Plans”: Google returned 400: Invalid label. "
            "Norl shows it as the server has it.");
  EXPECT_EQ(bed.store.all<ActivityEntry>().back().summary,
            "You archived “Plans” (the server did not take it: Google returned 400: Invalid "
            "label; Norl shows what the server holds)");
}

// A label another device puts on the thread while the owner's archive waits comes as a history
// record that names the thread's labels: the relabel it brings keeps the waiting archive.
TEST(GmailPendingChanges, ALabelChangedElsewhereKeepsAWaitingChange) {
  GmailPendingBed bed;
  bed.failChange(FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
  bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.archived = true; }),
                       Actor::user());
  bed.workspace.waitForServerPushes();
  ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));

  bed.gmail.relabel("t1", {"Label_9"}, {});
  bed.provider.sync(bed.store, false, {});
  EXPECT_TRUE(bed.conversation().archived);
  EXPECT_EQ(bed.conversation().labels, std::vector<std::string>{"Trips"});
}

// What changed at Gmail while a change waited does not make it a refusal: a thread deleted for
// good leaves nothing to change, and a label deleted is made again for the label to add.
TEST(GmailPendingChanges, WhatGmailLostMeanwhileIsNoRefusal) {
  {
    SCOPED_TRACE("thread deleted");
    GmailPendingBed bed;
    bed.failChange(FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
    bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.archived = true; }),
                         Actor::user());
    bed.workspace.waitForServerPushes();
    ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));
    bed.gmail.deleteForever("m1");
    bed.clock.advance(3600);
    EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
    EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_NE(bed.account().status, AccountStatus::error);
  }
  {
    SCOPED_TRACE("label deleted");
    GmailPendingBed bed;
    bed.failChange(FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
    bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.addLabels = {"Trips"}; }),
                         Actor::user());
    bed.workspace.waitForServerPushes();
    ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));
    {
      std::lock_guard lock(bed.gmail.mutex);
      std::erase_if(bed.gmail.labels, [](const auto& l) { return l.id == "Label_9"; });
    }
    bed.clock.advance(3600);
    EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
    EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_NE(bed.account().status, AccountStatus::error);
    EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"INBOX", "Trips", "UNREAD"}));
    EXPECT_EQ(bed.conversation().labels, std::vector<std::string>{"Trips"});
  }
}

// A reply that came while the owner's read or archive waited was not seen by the owner: it stays
// new, at Gmail and in Norl, while the waiting change goes for the first message only.
TEST(GmailPendingChanges, AReplyThatCameWhileAChangeWaitedStaysNew) {
  struct Case {
    const char* name;
    std::function<void(GmailPendingBed&)> change;
    std::vector<std::string> first;  // the first message's labels once the change went
  };
  const Case cases[] = {
      {"mark read",
       [](GmailPendingBed& b) {
         b.workspace.update({b.conversationId}, gmailPatch([](auto& p) { p.read = true; }),
                            Actor::user());
       },
       {"INBOX"}},
      {"opened",
       [](GmailPendingBed& b) {
         // Its bodies are here: opening asks Gmail nothing but the read mark.
         for (const auto& m : b.store.children<Message>(b.conversationId))
           b.store.setValue(std::string("1"), MailIndex::bodyKey(m.id));
         b.workspace.markOpened(b.conversationId);
       },
       {"INBOX"}},
      {"archive",
       [](GmailPendingBed& b) {
         b.workspace.update({b.conversationId}, gmailPatch([](auto& p) { p.archived = true; }),
                            Actor::user());
       },
       {"UNREAD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GmailPendingBed bed;
    bed.failChange(FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
    c.change(bed);
    bed.workspace.waitForServerPushes();
    ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));

    bed.gmail.deliver(FakeGmail::message("m2", "t1", {"INBOX", "UNREAD"}, "carol@x.com",
                                         "Re: Plans", 1'700'000'100'000));
    bed.provider.sync(bed.store, false, {});
    ASSERT_EQ(bed.store.children<Message>(bed.conversationId).size(), 2u);
    EXPECT_TRUE(bed.conversation().unread) << "the reply makes it new again";
    EXPECT_FALSE(bed.conversation().archived);

    bed.gmail.clearCalls();
    bed.clock.advance(3600);
    EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
    EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_EQ(bed.serverLabels(0), c.first);
    EXPECT_EQ(bed.serverLabels(1), (std::vector<std::string>{"INBOX", "UNREAD"}));
    const auto lines = bed.gmail.callLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "POST /messages/batchModify"), lines.end());
    bed.provider.sync(bed.store, false, {});
    EXPECT_TRUE(bed.conversation().unread);
    EXPECT_FALSE(bed.conversation().archived);
  }
}

// Gmail's quota spent as Gmail counts it: the waiting changes of one pass share one read of the
// history, those that make the same relabel share one batchModify, and a whole thread goes to the
// bin with one thread call. A message another device changed since keeps what that device did,
// and a thread that gained a message since goes to the bin a message at a time, the new one left
// out.
TEST(GmailPendingChanges, AReplaysChangesShareOneHistoryReadAndTheirRequests) {
  GmailBed bed;
  ProviderRegistry registry;
  Workspace workspace{bed.store, registry, bed.clock};
  registry.makeMail = [&](const Account&) {
    return std::shared_ptr<MailProvider>(&bed.provider, [](MailProvider*) {});
  };
  for (int i = 1; i <= 6; ++i) {
    const std::string t = "t" + std::to_string(i);
    bed.gmail.add(
        FakeGmail::thread(t, {FakeGmail::message(t + "a", t, {"INBOX", "UNREAD"}, "ana@x.com",
                                                 "Plans " + t, 1'700'000'000'000 + i),
                              FakeGmail::message(t + "b", t, {"INBOX", "UNREAD"}, "ana@x.com",
                                                 "Re: Plans " + t, 1'700'000'001'000 + i)}));
  }
  bed.provider.sync(bed.store, true, {});
  std::map<std::string, std::string> byThread;
  for (const auto& c : bed.store.all<Conversation>()) byThread[c.providerThreadId] = c.id;
  auto labels = [&](const std::string& messageId) {
    std::lock_guard lock(bed.gmail.mutex);
    auto out = bed.gmail.findMessage(messageId)->labelIds.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
  };
  using Labels = std::vector<std::string>;

  bed.gmail.server.refuseConnections(true);
  workspace.update({byThread["t1"], byThread["t2"], byThread["t3"], byThread["t4"]},
                   gmailPatch([](auto& p) { p.archived = true; }), Actor::user());
  workspace.update({byThread["t5"], byThread["t6"]}, gmailPatch([](auto& p) { p.trashed = true; }),
                   Actor::user());
  workspace.waitForServerPushes();
  bed.gmail.server.refuseConnections(false);
  // Meanwhile at Gmail: t3 was moved back to the inbox on the phone, t6 got a reply.
  bed.gmail.relabel("t3", {"INBOX"}, {"INBOX"});
  bed.gmail.deliver(FakeGmail::message("t6c", "t6", {"INBOX", "UNREAD"}, "bo@x.com", "Re: Plans t6",
                                       1'700'000'002'000));
  bed.gmail.clearCalls();
  const int before = bed.throttle->used();
  EXPECT_FALSE(workspace.sendPendingChanges("acct"));
  EXPECT_TRUE(bed.store.all<PendingMailChange>().empty());

  std::vector<std::string> lines;
  for (const auto& c : bed.gmail.calls()) lines.push_back(c.method + " " + c.path);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /history"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /messages/batchModify"), 1)
      << "the three archives unchanged elsewhere together";
  // A trash goes to the messages the owner saw, never to the thread (a reply may come meanwhile).
  for (const char* m : {"t5a", "t5b", "t6a", "t6b"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /messages/" + std::string(m) + "/trash"),
              1)
        << m;
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(bed.throttle->used() - before, 2 + 50 + 2 * 5 + 2 * 5);
  for (const char* m : {"t1a", "t1b", "t2b", "t4a"}) EXPECT_EQ(labels(m), Labels{"UNREAD"}) << m;
  EXPECT_EQ(labels("t3a"), (Labels{"INBOX", "UNREAD"})) << "the phone's move back stands";
  EXPECT_FALSE(bed.store.get<Conversation>(byThread["t3"])->archived);
  EXPECT_EQ(labels("t5a"), (Labels{"INBOX", "TRASH", "UNREAD"}));
  EXPECT_EQ(labels("t6b"), (Labels{"INBOX", "TRASH", "UNREAD"}));
  EXPECT_EQ(labels("t6c"), (Labels{"INBOX", "UNREAD"})) << "the reply that came stays out";
}

// A waiting change goes only over the state the owner saw: a message another device changed
// since keeps what that device did, and Norl shows it; the owner's own earlier changes are no
// such change.
TEST(GmailPendingChanges, AWaitingChangeDoesNotGoOverAnotherDevicesLaterChange) {
  const auto read = gmailPatch([](auto& p) { p.read = true; });
  const auto unread = gmailPatch([](auto& p) { p.read = false; });
  const auto archive = gmailPatch([](auto& p) { p.archived = true; });
  struct Case {
    const char* name;
    std::vector<ConversationPatch> before;  // the owner's, taken by Gmail at once
    ConversationPatch waiting;
    // Another device's relabels of the thread while the change waits: (add, remove) each.
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> other;
    std::vector<std::string> after;  // the message's labels at Gmail once settled
    bool unread;                     // and the conversation shown
    bool archived;
  };
  const Case cases[] = {
      {"read over a read, then an unread",
       {},
       read,
       {{{}, {"UNREAD"}}, {{"UNREAD"}, {}}},
       {"INBOX", "UNREAD"},
       true,
       false},
      {"archive over an archive, then a move back",
       {},
       archive,
       {{{}, {"INBOX"}}, {{"INBOX"}, {}}},
       {"INBOX", "UNREAD"},
       true,
       false},
      {"read over another label", {}, read, {{{"Label_9"}, {}}}, {"INBOX", "Trips"}, false, false},
      {"unread after the owner's own read", {read}, unread, {}, {"INBOX", "UNREAD"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GmailPendingBed bed;
    for (const auto& patch : c.before) {
      bed.workspace.update({bed.conversationId}, patch, Actor::user());
      bed.workspace.waitForServerPushes();
      ASSERT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    }
    bed.failChange(FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
    bed.workspace.update({bed.conversationId}, c.waiting, Actor::user());
    bed.workspace.waitForServerPushes();
    ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));

    for (const auto& [add, remove] : c.other) bed.gmail.relabel("t1", add, remove);
    bed.clock.advance(3600);
    EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
    EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_EQ(bed.serverLabels(), c.after);
    EXPECT_EQ(bed.conversation().unread, c.unread);
    EXPECT_EQ(bed.conversation().archived, c.archived);
    bed.provider.sync(bed.store, false, {});
    EXPECT_EQ(bed.conversation().unread, c.unread) << "after the next sync";
    EXPECT_EQ(bed.conversation().archived, c.archived) << "after the next sync";
  }
}

// Another device's read of new mail lands after a sync read Gmail's history (or, a full sync, its
// history id) and before it read the thread: the sync shows the read, and the owner's unread made
// over it goes. A change that device makes after the sync, which Norl never showed, still wins.
TEST(GmailPendingChanges, AChangeLandingWhileASyncReadsAThreadCountsAsShown) {
  struct Case {
    const char* name;
    bool full;
    bool laterElsewhere;  // that device toggles it back and forth after the sync
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"read before the thread is read", false, false, {"INBOX", "UNREAD"}},
      {"and unread, read again after the sync", false, true, {"INBOX"}},
      {"full sync, read before the thread is read", true, false, {"INBOX", "UNREAD"}},
      {"full sync, and unread, read again after it", true, true, {"INBOX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GmailPendingBed bed;
    bed.gmail.deliver(
        FakeGmail::message("m2", "t2", {"INBOX", "UNREAD"}, "ana@x.com", "New", 1'700'000'100'000));
    bool landed = false;
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.onAnswered = [&](const std::string& path) {
        if (path != (c.full ? "/profile" : "/history") || std::exchange(landed, true)) return;
        bed.gmail.relabel("t2", {}, {"UNREAD"});
      };
    }
    bed.provider.sync(bed.store, c.full, {});
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.onAnswered = nullptr;
    }
    ASSERT_TRUE(landed);
    std::string id;
    for (const auto& conversation : bed.store.all<Conversation>())
      if (conversation.subject == "New") id = conversation.id;
    ASSERT_FALSE(bed.store.get<Conversation>(id)->unread);
    if (c.laterElsewhere) {
      bed.gmail.relabel("t2", {"UNREAD"}, {});
      bed.gmail.relabel("t2", {}, {"UNREAD"});
    }
    bed.workspace.update({id}, gmailPatch([](auto& p) { p.read = false; }), Actor::user());
    bed.workspace.waitForServerPushes();
    EXPECT_FALSE(bed.store.get<PendingMailChange>(id));
    {
      std::lock_guard lock(bed.gmail.mutex);
      EXPECT_EQ(bed.gmail.find("t2")->messages->at(0).labelIds, c.after);
    }
    const bool unread = c.after.size() == 2;
    EXPECT_EQ(bed.store.get<Conversation>(id)->unread, unread);
    bed.provider.sync(bed.store, false, {});
    EXPECT_EQ(bed.store.get<Conversation>(id)->unread, unread) << "after the next sync";
  }
}

// The owner's own earlier changes, with no sync between, are no other device's: each later
// change reaches Gmail, also when Norl restarted between them.
TEST(GmailPendingChanges, TheOwnersOwnEarlierChangesAreNoOtherDevicesChange) {
  const auto read = gmailPatch([](auto& p) { p.read = true; });
  const auto unread = gmailPatch([](auto& p) { p.read = false; });
  const auto archive = gmailPatch([](auto& p) { p.archived = true; });
  const auto back = gmailPatch([](auto& p) { p.archived = false; });
  const auto label = gmailPatch([](auto& p) { p.addLabels = {"Trips"}; });
  const auto unlabel = gmailPatch([](auto& p) { p.removeLabels = {"Trips"}; });
  struct Case {
    const char* name;
    std::vector<ConversationPatch> changes;
    std::vector<std::string> after;  // the message's labels at Gmail
  };
  const Case cases[] = {
      {"archive, move back, archive", {archive, back, archive}, {"UNREAD"}},
      {"read, unread, read", {read, unread, read}, {"INBOX"}},
      {"label, unlabel, label", {label, unlabel, label}, {"INBOX", "Trips", "UNREAD"}},
      {"read, unread, unread again, read", {read, unread, unread, read}, {"INBOX"}},
      {"archive, move back, archive, move back",
       {archive, back, archive, back},
       {"INBOX", "UNREAD"}},
  };
  for (const Case& c : cases)
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restart ? ", Norl restarted after the first" : ""));
      GmailPendingBed bed;
      bed.provider.sync(bed.store, false, {});
      std::unique_ptr<google::GmailProvider> again;
      for (size_t i = 0; i < c.changes.size(); ++i) {
        bed.workspace.update({bed.conversationId}, c.changes[i], Actor::user());
        bed.workspace.waitForServerPushes();
        ASSERT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
        if (restart && i == 0) {
          again = bed.restarted();
          bed.registry.makeMail = [&](const Account&) {
            return std::shared_ptr<MailProvider>(again.get(), [](MailProvider*) {});
          };
          bed.registry.forget("acct");
        }
      }
      EXPECT_EQ(bed.serverLabels(), c.after);
      const auto shown = bed.conversation();
      (again ? *again : bed.provider).sync(bed.store, false, {});
      EXPECT_EQ(bed.conversation().unread, shown.unread) << "after the next sync";
      EXPECT_EQ(bed.conversation().archived, shown.archived) << "after the next sync";
      EXPECT_EQ(bed.conversation().labels, shown.labels) << "after the next sync";
    }
}

// A label renamed at Gmail is shown by its new name once a sync reads the label list again, and a
// waiting change of it goes to the same label.
TEST(GmailPendingChanges, ALabelRenamedAtGmailIsShownByItsNewName) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "its removal waiting" : "nothing waiting");
    GmailPendingBed bed;
    bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.addLabels = {"Trips"}; }),
                         Actor::user());
    bed.workspace.waitForServerPushes();
    ASSERT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    bed.provider.sync(bed.store, false, {});
    if (waiting) {
      bed.failChange(
          FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
      bed.workspace.update({bed.conversationId},
                           gmailPatch([](auto& p) { p.removeLabels = {"Trips"}; }), Actor::user());
      bed.workspace.waitForServerPushes();
      ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));
    }
    {
      std::lock_guard lock(bed.gmail.mutex);
      for (auto& label : bed.gmail.labels)
        if (label.id == "Label_9") label.name = "Voyages";
    }
    bed.clock.advance(google::GmailProvider::kLabelsMaxAge + 60);
    bed.provider.sync(bed.store, false, {});
    if (!waiting) {
      EXPECT_EQ(bed.conversation().labels, std::vector<std::string>{"Voyages"});
      EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"INBOX", "UNREAD", "Voyages"}));
      continue;
    }
    EXPECT_TRUE(bed.conversation().labels.empty());
    EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
    EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"INBOX", "UNREAD"}));
    bed.provider.sync(bed.store, false, {});
    EXPECT_TRUE(bed.conversation().labels.empty());
  }
}

// A waiting label change, Norl restarted, the label renamed at Gmail meanwhile: the change goes to
// that label by its id, and no label of the old name is made.
TEST(GmailPendingChanges, AWaitingLabelGoesToItsLabelRenamedWhileNorlWasClosed) {
  GmailPendingBed bed;
  bed.provider.sync(bed.store, false, {});  // which keeps the label names it read
  bed.failChange(FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
  bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.addLabels = {"Trips"}; }),
                       Actor::user());
  bed.workspace.waitForServerPushes();
  ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));

  auto again = bed.restarted();
  bed.registry.makeMail = [&](const Account&) {
    return std::shared_ptr<MailProvider>(again.get(), [](MailProvider*) {});
  };
  bed.registry.forget("acct");
  {
    std::lock_guard lock(bed.gmail.mutex);
    for (auto& label : bed.gmail.labels)
      if (label.id == "Label_9") label.name = "Voyages";
  }
  again->sync(bed.store, false, {});
  bed.clock.advance(3600);
  EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
  EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
  EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"INBOX", "UNREAD", "Voyages"}));
  {
    std::lock_guard lock(bed.gmail.mutex);
    for (const auto& label : bed.gmail.labels) EXPECT_NE(label.name, "Trips");
  }
  again->sync(bed.store, false, {});
  EXPECT_EQ(bed.conversation().labels, std::vector<std::string>{"Voyages"});
}

// Opening a conversation right after a start, before any sync read the label list, keeps its
// labels.
TEST(GmailPendingChanges, OpeningAfterAStartKeepsTheLabels) {
  GmailPendingBed bed;
  bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.addLabels = {"Trips"}; }),
                       Actor::user());
  bed.workspace.waitForServerPushes();
  auto again = bed.restarted();
  bed.registry.makeMail = [&](const Account&) {
    return std::shared_ptr<MailProvider>(again.get(), [](MailProvider*) {});
  };
  bed.registry.forget("acct");
  bed.workspace.markOpened(bed.conversationId);
  bed.workspace.waitForServerPushes();
  EXPECT_EQ(bed.conversation().labels, std::vector<std::string>{"Trips"});
  EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"INBOX", "Trips"}));
}

// Changes Gmail takes while a read of the conversation is on its way.
std::vector<GmailChange> takenWhileReading() {
  return {
      {"mark read",
       gmailPatch([](auto& p) { p.read = true; }),
       [](const Conversation& c) { return !c.unread; },
       {"INBOX"}},
      {"archive",
       gmailPatch([](auto& p) { p.archived = true; }),
       [](const Conversation& c) { return c.archived; },
       {"UNREAD"}},
      {"label",
       gmailPatch([](auto& p) { p.addLabels = {"Trips"}; }),
       [](const Conversation& c) { return c.labels == std::vector<std::string>{"Trips"}; },
       {"INBOX", "Trips", "UNREAD"}},
  };
}

// Opening a conversation fetches it whole; a change Gmail takes while that answer is on its way
// is not undone by the labels the answer still carries.
TEST(GmailPendingChanges, AChangeTakenWhileAConversationLoadsIsKept) {
  for (const auto& change : takenWhileReading()) {
    SCOPED_TRACE(change.name);
    GmailPendingBed bed;
    bed.failChange(FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
    bed.workspace.update({bed.conversationId}, change.patch, Actor::user());
    bed.workspace.waitForServerPushes();
    ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));
    bed.clock.advance(3600);
    // The thread's answer is made with the old labels; before it goes out, the waiting change
    // is sent and taken.
    bool sent = false;
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.onAnswered = [&](const std::string& path) {
        if (path != "/threads/t1" || std::exchange(sent, true)) return;
        EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
      };
    }
    bed.provider.loadMessages(bed.conversation(), bed.store);
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.onAnswered = nullptr;
    }
    ASSERT_TRUE(sent);
    EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_EQ(bed.serverLabels(), change.onServer);
    EXPECT_TRUE(change.shown(bed.conversation()));
    bed.provider.sync(bed.store, false, {});
    EXPECT_TRUE(change.shown(bed.conversation())) << "after the next sync";
  }
}

// A sync's read that Gmail answered before the owner's change reached it, its answer arriving once
// the change is taken: neither the history's labels nor the thread read then undo the change.
TEST(GmailPendingChanges, AChangeTakenWhileASyncReadsIsKept) {
  struct Road {
    const char* name;
    std::string path;  // the sync's read the change meets
    std::function<void(GmailPendingBed&)> news;
  };
  const Road roads[] = {
      // A relabel the history's records tell of; the labels they name are those of its time.
      {"history", "/history", [](GmailPendingBed& b) { b.gmail.relabel("t1", {"STARRED"}, {}); }},
      // A message of the owner's own from the phone: the thread is read again.
      {"thread", "/threads/t1",
       [](GmailPendingBed& b) {
         b.gmail.deliver(FakeGmail::message("m2", "t1", {"SENT"}, "me@example.org", "Re: Plans",
                                            1'700'000'100'000));
       }},
  };
  for (const auto& road : roads) {
    for (const auto& change : takenWhileReading()) {
      SCOPED_TRACE(std::string(road.name) + ", " + change.name);
      GmailPendingBed bed;
      road.news(bed);
      bool sent = false;
      {
        std::lock_guard lock(bed.gmail.mutex);
        bed.gmail.onAnswered = [&](const std::string& path) {
          if (path != road.path || std::exchange(sent, true)) return;
          bed.workspace.update({bed.conversationId}, change.patch, Actor::user());
          bed.workspace.waitForServerPushes();
        };
      }
      bed.provider.sync(bed.store, false, {});
      {
        std::lock_guard lock(bed.gmail.mutex);
        bed.gmail.onAnswered = nullptr;
      }
      ASSERT_TRUE(sent);
      EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
      auto labels = bed.serverLabels();
      std::erase(labels, "STARRED");
      EXPECT_EQ(labels, change.onServer);
      EXPECT_TRUE(change.shown(bed.conversation())) << "after the sync";
      bed.provider.sync(bed.store, false, {});
      EXPECT_TRUE(change.shown(bed.conversation())) << "after the next sync";
      EXPECT_EQ(bed.store.children<Message>(bed.conversationId).size(),
                road.name == std::string("thread") ? 2u : 1u);
    }
  }
}

// A full sync whose every read of a thread meets a change of the owner's, sent meanwhile while
// Gmail answers 503, keeps what Norl shows and leaves its history id unsaved: the next pass still
// brings another device's label made before the full sync began, whether it reads the history from
// the cursor before or (that history gone) goes on with the full sync.
TEST(GmailPendingChanges, AFullSyncThatKeptTheStoredStateReadsTheThreadAgain) {
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "history expired" : "cursor from before");
    GmailPendingBed bed;
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.labels.push_back(google::GmailLabel{"Label_8", "Work", "user"});
    }
    bed.provider.refreshLabels();
    bed.gmail.relabel("t1", {"Label_9"}, {});  // another device, before the full sync
    if (expired) bed.gmail.expireHistory();
    const std::vector<ConversationPatch> changes{
        gmailPatch([](auto& p) { p.archived = true; }), gmailPatch([](auto& p) { p.read = true; }),
        gmailPatch([](auto& p) { p.addLabels = {"Work"}; })};
    size_t made = 0;
    bool busy = false;
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.onAnswered = [&](const std::string& path) {
        if (path != "/threads/t1" || busy || made == changes.size()) return;
        busy = true;
        {
          std::lock_guard lock(bed.gmail.mutex);
          bed.gmail.unavailable = 1000;
        }
        bed.workspace.update({bed.conversationId}, changes[made++], Actor::user());
        bed.workspace.waitForServerPushes();
        {
          std::lock_guard lock(bed.gmail.mutex);
          bed.gmail.unavailable = 0;
        }
        busy = false;
      };
    }
    bed.provider.sync(bed.store, true, {});
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.onAnswered = nullptr;
    }
    ASSERT_EQ(made, changes.size());
    ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_EQ(bed.conversation().labels, std::vector<std::string>{"Work"});

    // The next pass as the sync engine makes it: a full sync once the cursor has expired.
    try {
      bed.provider.sync(bed.store, false, {});
    } catch (const ProviderError& e) {
      ASSERT_EQ(e.code(), ProviderErrorCase::cursorExpired);
      bed.provider.sync(bed.store, true, {});
    }
    EXPECT_EQ(bed.conversation().labels, (std::vector<std::string>{"Trips", "Work"}));
    bed.clock.advance(3600);
    EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
    EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"Trips", "Work"}));
    bed.provider.sync(bed.store, false, {});
    const auto shown = bed.conversation();
    EXPECT_TRUE(shown.archived && !shown.unread);
    EXPECT_EQ(shown.labels, (std::vector<std::string>{"Trips", "Work"})) << "after the next sync";

    // A full sync made later lists the mail again, from a history id no older than the cursor:
    // the owner's next change is made over what Norl shows, and goes.
    const auto cursor = std::stoull(*bed.account().syncCursor);
    bed.provider.sync(bed.store, true, {});
    EXPECT_GE(std::stoull(*bed.account().syncCursor), cursor);
    bed.workspace.update({bed.conversationId},
                         gmailPatch([](auto& p) { p.removeLabels = {"Work"}; }), Actor::user());
    bed.workspace.waitForServerPushes();
    EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
    EXPECT_EQ(bed.serverLabels(), std::vector<std::string>{"Trips"});
    EXPECT_EQ(bed.conversation().labels, std::vector<std::string>{"Trips"});
  }
}

// Gmail carries out the owner's trash, archive or label and the connection fails before its
// answer arrives (Norl may also be killed then); the owner undoes it while offline. The undo
// reaches Gmail: the first change's history records are Norl's own, not another device's.
TEST(GmailPendingChanges, AChangeWhoseAnswerWasLostThenUndoneOfflineIsUndoneAtGmail) {
  const GmailChange changes[] = {
      {"trash",
       gmailPatch([](auto& p) { p.trashed = true; }),
       [](const Conversation& c) { return !c.trashed; },
       {}},
      {"archive",
       gmailPatch([](auto& p) { p.archived = true; }),
       [](const Conversation& c) { return !c.archived; },
       {}},
      {"label",
       gmailPatch([](auto& p) { p.addLabels = {"Trips"}; }),
       [](const Conversation& c) { return c.labels.empty(); },
       {}},
  };
  for (const auto& change : changes)
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (killed ? ", Norl killed after it" : ""));
      GmailPendingBed bed;
      {
        std::lock_guard lock(bed.gmail.mutex);
        bed.gmail.cutWrites = 1;
      }
      bed.workspace.update({bed.conversationId}, change.patch, Actor::user());
      bed.workspace.waitForServerPushes();
      ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));
      ASSERT_NE(bed.serverLabels(), (std::vector<std::string>{"INBOX", "UNREAD"}))
          << "Gmail carried it out";
      std::unique_ptr<google::GmailProvider> again;
      if (killed) {
        again = bed.restarted();
        bed.registry.makeMail = [&](const Account&) {
          return std::shared_ptr<MailProvider>(again.get(), [](MailProvider*) {});
        };
        bed.registry.forget("acct");
      }
      google::GmailProvider& provider = again ? *again : bed.provider;

      bed.gmail.server.refuseConnections(true);
      const auto entry = bed.workspace.lastUndoable();
      ASSERT_TRUE(entry);
      bed.workspace.undo(entry->id, Actor::user());
      bed.workspace.waitForServerPushes();
      EXPECT_TRUE(change.shown(bed.conversation()));
      bed.gmail.server.refuseConnections(false);

      provider.sync(bed.store, false, {});
      EXPECT_TRUE(change.shown(bed.conversation())) << "after a sync";
      bed.clock.advance(3600);
      EXPECT_FALSE(bed.workspace.sendPendingChanges("acct"));
      EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
      EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"INBOX", "UNREAD"}));
      EXPECT_TRUE(change.shown(bed.conversation()));
      provider.sync(bed.store, false, {});
      provider.sync(bed.store, true, {});
      EXPECT_TRUE(change.shown(bed.conversation())) << "after the next syncs";
    }
}

// The owner's removal of a label waits; meanwhile another device puts that label on one message
// of the conversation. The removal goes to the other messages, and the label shows, as it does
// when any message has it.
TEST(GmailPendingChanges, ALabelAnotherDevicePutsOnOneMessageShowsOverAWaitingRemoval) {
  GmailPendingBed bed;
  bed.gmail.relabel("t1", {"Label_9"}, {});
  bed.gmail.deliver(
      FakeGmail::message("m2", "t1", {"INBOX"}, "bo@x.com", "Re: Plans", 1'700'000'100'000));
  bed.provider.sync(bed.store, false, {});
  ASSERT_EQ(bed.conversation().labels, (std::vector<std::string>{"Trips"}));
  ASSERT_EQ(bed.store.children<Message>(bed.conversationId).size(), 2u);

  bed.failChange(FakeResponse::json(R"({"error":{"code":503,"message":"Backend Error"}})", 503));
  bed.workspace.update({bed.conversationId},
                       gmailPatch([](auto& p) { p.removeLabels = {"Trips"}; }), Actor::user());
  bed.workspace.waitForServerPushes();
  ASSERT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId));
  EXPECT_TRUE(bed.conversation().labels.empty());

  bed.gmail.relabelMessages("t1", {"m2"}, {"Label_9"}, {});
  for (int pass = 0; pass < 3; ++pass) {
    bed.provider.sync(bed.store, false, {});
    bed.clock.advance(3600);
    (void)bed.workspace.sendPendingChanges("acct");
  }
  EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
  EXPECT_EQ(bed.serverLabels(0), (std::vector<std::string>{"INBOX", "UNREAD"}));
  EXPECT_EQ(bed.serverLabels(1), (std::vector<std::string>{"INBOX", "Trips"}));
  EXPECT_EQ(bed.conversation().labels, (std::vector<std::string>{"Trips"}));
  bed.provider.sync(bed.store, false, {});
  bed.provider.sync(bed.store, true, {});
  EXPECT_EQ(bed.conversation().labels, (std::vector<std::string>{"Trips"})) << "after syncs";
}

// A reply reaches Gmail after the history read that comes before the owner's trash: only the
// messages the owner saw go to the trash, and the undo brings them back; the reply never moved.
TEST(GmailPendingChanges, ATrashCoversOnlyTheMessagesTheOwnerSaw) {
  GmailPendingBed bed;
  bool arrived = false;
  {
    std::lock_guard lock(bed.gmail.mutex);
    bed.gmail.onAnswered = [&](const std::string& path) {
      if (path != "/history" || std::exchange(arrived, true)) return;
      bed.gmail.deliver(FakeGmail::message("m2", "t1", {"INBOX", "UNREAD"}, "bo@x.com", "Re: Plans",
                                           1'700'000'100'000));
    };
  }
  bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.trashed = true; }),
                       Actor::user());
  bed.workspace.waitForServerPushes();
  {
    std::lock_guard lock(bed.gmail.mutex);
    bed.gmail.onAnswered = nullptr;
  }
  ASSERT_TRUE(arrived);
  EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
  EXPECT_EQ(bed.serverLabels(0), (std::vector<std::string>{"INBOX", "TRASH", "UNREAD"}));
  EXPECT_EQ(bed.serverLabels(1), (std::vector<std::string>{"INBOX", "UNREAD"}))
      << "the reply stays where it came";

  bed.workspace.undo(bed.workspace.lastUndoable()->id, Actor::user());
  bed.workspace.waitForServerPushes();
  EXPECT_EQ(bed.serverLabels(0), (std::vector<std::string>{"INBOX", "UNREAD"}));
  EXPECT_EQ(bed.serverLabels(1), (std::vector<std::string>{"INBOX", "UNREAD"}));
  bed.provider.sync(bed.store, false, {});
  EXPECT_FALSE(bed.conversation().trashed);
  EXPECT_EQ(bed.store.children<Message>(bed.conversationId).size(), 2u);
}

// A long conversation goes to the trash and back in one batchModify of the trash label each way,
// which costs less than a call a message.
TEST(GmailPendingChanges, ALongConversationGoesToTheTrashInOneRequest) {
  GmailPendingBed bed;
  for (int i = 2; i <= 12; ++i)
    bed.gmail.deliver(FakeGmail::message("m" + std::to_string(i), "t1", {"INBOX"}, "bo@x.com",
                                         "Re: Plans", 1'700'000'000'000 + i * 1000));
  bed.provider.sync(bed.store, false, {});
  ASSERT_EQ(bed.store.children<Message>(bed.conversationId).size(), 12u);
  for (const bool trashed : {true, false}) {
    SCOPED_TRACE(trashed ? "trash" : "undo");
    bed.gmail.clearCalls();
    if (trashed)
      bed.workspace.update({bed.conversationId}, gmailPatch([](auto& p) { p.trashed = true; }),
                           Actor::user());
    else
      bed.workspace.undo(bed.workspace.lastUndoable()->id, Actor::user());
    bed.workspace.waitForServerPushes();
    EXPECT_EQ(bed.gmail.callLines(),
              (std::vector<std::string>{"GET /history", "POST /messages/batchModify"}));
    std::lock_guard lock(bed.gmail.mutex);
    for (const auto& m : *bed.gmail.find("t1")->messages)
      EXPECT_EQ(std::count(m.labelIds->begin(), m.labelIds->end(), "TRASH"), trashed ? 1 : 0)
          << m.id;
  }
}

// A quit while Gmail holds the answer to the owner's change: the quit ends after its short grace
// (not after the request's time-out), the change stays waiting, and the next start sends it.
TEST(GmailPendingChanges, AQuitEndsAPushGmailNeverAnswersAndTheChangeGoesAfterARestart) {
  GmailPendingBed bed;
  auto ws = std::make_unique<Workspace>(bed.store, bed.registry, bed.clock);
  ws->quitPushGrace = std::chrono::milliseconds(0);
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard lock(bed.gmail.mutex);
    bed.gmail.onAnswered = [&held, released, once = false](const std::string& path) mutable {
      // threads/ID/modify or messages/batchModify
      if (path.find("odify") == std::string::npos || std::exchange(once, true)) return;
      held.set_value();
      released.wait();
    };
  }
  ws->update({bed.conversationId}, gmailPatch([](auto& p) { p.archived = true; }), Actor::user());
  held.get_future().wait();  // Gmail took the request and holds its answer

  // On a thread of its own: the limit only keeps a hung quit from holding the test.
  std::promise<void> quitDone;
  std::thread quitting([&] {
    ws.reset();
    quitDone.set_value();
  });
  const bool quit =
      quitDone.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  quitting.join();
  EXPECT_TRUE(quit) << "the quit waited on Gmail";
  EXPECT_TRUE(bed.store.get<PendingMailChange>(bed.conversationId))
      << "the change waits for the next start";

  {
    std::lock_guard lock(bed.gmail.mutex);
    bed.gmail.onAnswered = nullptr;
  }
  auto restarted = bed.restarted();
  bed.registry.makeMail = [&restarted](const Account&) {
    return std::shared_ptr<MailProvider>(restarted.get(), [](MailProvider*) {});
  };
  bed.registry.forget("acct");
  Workspace next(bed.store, bed.registry, bed.clock);
  EXPECT_FALSE(next.sendPendingChanges("acct"));
  EXPECT_FALSE(bed.store.get<PendingMailChange>(bed.conversationId));
  EXPECT_EQ(bed.serverLabels(), (std::vector<std::string>{"UNREAD"}));
}

// Random sequences of the owner's changes (read, unread, archive, move back, label, unlabel, trash,
// restore, undo, opening), another device's relabels of a whole thread or of one message, syncs
// (full ones too, and after Gmail dropped the history), changes made while a sync waits on Gmail,
// restarts, slow answers, outages, writes Gmail carried out whose answer was lost (the owner's
// own and a later pass's), and a kill or a quit while a change is on its way, against the Gmail
// stand-in. Another device reads, archives, labels and trashes, and undoes them. At rest, Norl and
// Gmail agree, and a conversation no other device touched holds the owner's last change.
// NORL_SEQUENCE_SEED replays a run, NORL_SEQUENCE_STEPS makes it longer, NORL_SEQUENCE_DEBUG prints
// each step and what Norl shows after it.
TEST(GmailPendingChanges, RandomSequencesEndWithTheOwnersLastChange) {
  const char* seedText = std::getenv("NORL_SEQUENCE_SEED");
  const char* stepsText = std::getenv("NORL_SEQUENCE_STEPS");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 20261217;
  const int steps = stepsText ? std::atoi(stepsText) : 200;
  std::printf("Random sequence: NORL_SEQUENCE_SEED=%llu NORL_SEQUENCE_STEPS=%d\n",
              static_cast<unsigned long long>(seed), steps);
  std::mt19937_64 random(seed);
  auto roll = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };

  constexpr int kThreads = 4;
  // Odd threads hold a second message, which another device may relabel alone.
  constexpr int kMessages = kThreads + kThreads / 2;
  GmailBed bed;
  ProviderRegistry registry;
  auto ws = std::make_unique<Workspace>(bed.store, registry, bed.clock);
  for (int i = 0; i < kThreads; ++i) {
    const std::string n = std::to_string(i);
    std::vector<GmailMessage> messages{FakeGmail::message(
        "m" + n, "t" + n, {"INBOX", "UNREAD"}, "ana@x.com", "Topic " + n, 1'700'000'000'000 + i)};
    if (i % 2 == 1)
      messages.push_back(FakeGmail::message("m" + n + "b", "t" + n, {"INBOX", "UNREAD"}, "bo@x.com",
                                            "Re: Topic " + n, 1'700'000'100'000 + i));
    bed.gmail.add(FakeGmail::thread("t" + n, std::move(messages)));
  }
  {
    std::lock_guard lock(bed.gmail.mutex);
    bed.gmail.labels.push_back(google::GmailLabel{"Label_9", "Trips", "user"});
  }
  google::GmailProvider* provider = &bed.provider;
  std::unique_ptr<google::GmailProvider> again;
  registry.makeMail = [&](const Account&) {
    return std::shared_ptr<MailProvider>(provider, [](MailProvider*) {});
  };
  bed.provider.sync(bed.store, true, {});
  std::map<std::string, std::string> threadOf;  // conversation id to thread id
  for (const auto& c : bed.store.all<Conversation>()) threadOf[c.id] = c.providerThreadId;
  ASSERT_EQ(threadOf.size(), static_cast<size_t>(kThreads));
  // In the order of Gmail's thread ids: conversation ids are new at every run, and a seed must
  // hand its steps to the same conversations each time it is replayed.
  std::vector<std::string> ids;
  for (const auto& [id, thread] : threadOf) ids.push_back(id);
  std::sort(ids.begin(), ids.end(),
            [&](const std::string& a, const std::string& b) { return threadOf[a] < threadOf[b]; });
  if (std::getenv("NORL_SEQUENCE_DEBUG"))
    for (const auto& id : ids)
      std::printf("conversation %s is thread %s\n", id.c_str(), threadOf[id].c_str());

  std::map<std::string, std::string> intent;
  std::set<std::string> touched;
  const bool debug = std::getenv("NORL_SEQUENCE_DEBUG") != nullptr;
  auto shown = [&](const std::string& id) {
    const auto c = *bed.store.get<Conversation>(id);
    std::string out = std::string(c.archived ? "archive" : "inbox") +
                      (c.unread ? " unread" : " read") + (c.trashed ? " trash" : "");
    for (const auto& label : c.labels) out += " " + label;
    return out;
  };
  // As a conversation shows a thread: unread, in the inbox, in the trash or labelled when any
  // message is.
  auto atGmail = [&](const std::string& id) {
    std::lock_guard lock(bed.gmail.mutex);
    auto has = [&](const char* label) {
      for (const auto& m : *bed.gmail.find(threadOf[id])->messages) {
        const auto& labels = m.labelIds.value_or(std::vector<std::string>{});
        if (std::find(labels.begin(), labels.end(), label) != labels.end()) return true;
      }
      return false;
    };
    std::string out = std::string(has("INBOX") ? "inbox" : "archive") +
                      (has("UNREAD") ? " unread" : " read") + (has("TRASH") ? " trash" : "");
    if (has("Label_9")) out += " Trips";
    return out;
  };
  // Another device's relabel of the whole thread, or of one of its messages.
  auto elsewhere = [&](const std::string& id, const std::string& label, bool putOn, bool one) {
    const std::string thread = threadOf[id];
    std::vector<std::string> on, off;
    (putOn ? on : off).push_back(label);
    if (debug)
      std::printf("elsewhere %s%s %s %s\n", thread.c_str(), one ? " (one message)" : "",
                  putOn ? "+" : "-", label.c_str());
    if (one)
      bed.gmail.relabelMessages(thread, {"m" + thread.substr(1) + "b"}, on, off);
    else
      bed.gmail.relabel(thread, on, off);
    touched.insert(id);
  };
  // One change of the owner's; the conversation it changed, if any. opening loads the thread,
  // which a change made while a request is answered must not.
  auto owner = [&](const std::string& id, int kind, bool opening) -> std::string {
    if (debug) std::printf("owner %s kind %d\n", threadOf[id].c_str(), kind);
    ConversationPatch p;
    switch (kind) {
      case 0:
        p.read = true;
        break;
      case 1:
        p.read = false;
        break;
      case 2:
        p.archived = true;
        break;
      case 3:
        p.archived = false;
        break;
      case 4:
        p.addLabels = {"Trips"};
        break;
      case 5:
        p.removeLabels = {"Trips"};
        break;
      case 6:
        if (!opening) return {};
        ws->markOpened(id);
        return id;
      case 8:
        p.trashed = true;
        break;
      case 9:
        p.trashed = false;
        break;
      default: {
        const auto entry = ws->lastUndoable();
        if (!entry || !entry->target || !entry->target->starts_with("conversation:")) return {};
        ws->undo(entry->id, Actor::user());
        return entry->target->substr(std::string("conversation:").size());
      }
    }
    ws->update({id}, p, Actor::user());
    return id;
  };
  auto noteIntent = [&](const std::string& id) {
    if (debug && !id.empty())
      std::printf("intent %s %s\n", threadOf[id].c_str(), shown(id).c_str());
    if (!id.empty()) intent[id] = shown(id);
  };
  bool outage = false;
  std::string trace;
  // Norl quits while Gmail holds the answer to the first relabel or trash `push` sends (run on a
  // thread of its own, as the window's or a sync pass's); the quit comes once Gmail holds it, or
  // once `push` sent nothing (an undo of nothing, a field back as Gmail has it).
  auto quitDuring = [&](const std::function<void()>& push) {
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.onAnswered = [&, released](const std::string& path) {
        if ((path.find("odify") == std::string::npos && path.find("trash") == std::string::npos) ||
            holding.exchange(true))
          return;
        held.set_value();
        released.wait();
      };
    }
    ws->quitPushGrace = std::chrono::milliseconds(0);
    Workspace* quitting = ws.get();
    std::thread pushing(push);
    std::atomic<bool> idle{false};
    std::thread watch([&idle, &pushing, quitting] {
      pushing.join();
      quitting->waitForServerPushes();
      idle = true;
    });
    auto got = held.get_future();
    bool inFlight = false;
    while (!idle && !inFlight)
      inFlight = got.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    if (debug) std::printf(inFlight ? "quit while Gmail held an answer\n" : "quit at rest\n");
    if (inFlight) {
      // On a thread of its own: the limit only keeps a hung quit from holding the run.
      std::promise<void> quitDone;
      std::thread quit([&] {
        quitting->endServerPushes();
        quitDone.set_value();
      });
      EXPECT_EQ(quitDone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "the quit waited on Gmail; steps: " << trace;
      release.set_value();
      quit.join();
    } else {
      release.set_value();
    }
    watch.join();
    std::lock_guard lock(bed.gmail.mutex);
    bed.gmail.onAnswered = nullptr;
  };
  // Norl started again: a new provider, with nothing of the one before but the store; a new
  // workspace too when the whole program started again.
  auto startAgain = [&](bool program) {
    again = std::make_unique<google::GmailProvider>(
        "acct",
        std::make_shared<const google::GoogleAPI>(
            std::make_shared<google::HttpSession>(),
            std::make_shared<google::StaticAccessToken>("tok"), bed.throttle, Log::mail,
            [](double, std::stop_token) {}),
        bed.gmail.base(), bed.clock);
    provider = again.get();
    registry.forget("acct");
    if (program) ws = std::make_unique<Workspace>(bed.store, registry, bed.clock);
  };
  // As the sync engine makes a pass: in full once Gmail no longer keeps the cursor's history.
  auto sync = [&](bool full) {
    try {
      provider->sync(bed.store, full, {});
    } catch (const ProviderError& e) {
      if (e.code() != ProviderErrorCase::cursorExpired) throw;
      provider->sync(bed.store, true, {});
    }
  };
  // At rest: every waiting change sent, a sync made; then checked, and a new round begins.
  auto settle = [&] {
    SCOPED_TRACE("steps: " + trace);
    outage = false;
    {
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.drops = 0;
      bed.gmail.cutWrites = 0;
    }
    ws->waitForServerPushes();
    for (int round = 0; round < 6 && !bed.store.all<PendingMailChange>().empty(); ++round) {
      bed.clock.advance(3600);
      (void)ws->sendPendingChanges("acct");
      ws->waitForServerPushes();
    }
    EXPECT_TRUE(bed.store.all<PendingMailChange>().empty());
    bed.gmail.clearCalls();
    sync(false);
    if (debug) {
      std::printf("settle sync:\n");
      for (const auto& line : bed.gmail.callLines()) std::printf("  %s\n", line.c_str());
      std::lock_guard lock(bed.gmail.mutex);
      for (const auto& t : bed.gmail.threads)
        for (const auto& m : *t.messages) {
          std::printf("  %s:", m.id.c_str());
          for (const auto& l : *m.labelIds) std::printf(" %s", l.c_str());
          std::printf("\n");
        }
    }
    EXPECT_EQ(bed.store.all<Conversation>().size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(bed.store.all<Message>().size(), static_cast<size_t>(kMessages));
    for (const auto& id : ids) {
      SCOPED_TRACE(threadOf[id]);
      EXPECT_EQ(shown(id), atGmail(id)) << "Norl and Gmail agree";
      if (!touched.count(id) && intent.count(id)) EXPECT_EQ(atGmail(id), intent[id]);
    }
    touched.clear();
    intent.clear();
    trace.clear();
  };
  for (int step = 0; step < steps; ++step) {
    if (roll(30) == 0) {
      settle();
      continue;
    }
    const std::string id = ids[static_cast<size_t>(roll(kThreads))];
    const int what = roll(26);
    trace += std::to_string(what) + " ";
    if (what < 9) {
      noteIntent(owner(id, roll(10), true));
    } else if (what >= 22) {
      // Gmail carries out the change's write and the connection fails before its answer; now
      // and then Norl is then killed (nothing of it left but the store), or quits while Gmail
      // holds the answer.
      const int ending = roll(4);
      trace += "(lost " + std::to_string(ending) + ") ";
      ws->waitForServerPushes();
      if (ending < 3) {
        {
          std::lock_guard lock(bed.gmail.mutex);
          bed.gmail.cutWrites = 1;
        }
        noteIntent(owner(id, roll(10), true));
        ws->waitForServerPushes();
        std::lock_guard lock(bed.gmail.mutex);
        bed.gmail.cutWrites = 0;
      } else {
        const int kind = roll(10);
        quitDuring([&, kind] { noteIntent(owner(id, kind, false)); });
      }
      if (ending >= 2) {
        if (debug) std::printf(ending == 2 ? "killed\n" : "quit\n");
        startAgain(true);
      }
    } else if (what < 11) {
      // The answer to the change's relabel is slow: the owner changes it again meanwhile.
      const int second = roll(10);
      std::string secondChanged;
      bool fired = false;
      {
        std::lock_guard lock(bed.gmail.mutex);
        bed.gmail.onRequest = [&, id, second](const std::string& path) {
          if (fired || (path.find("batchModify") == std::string::npos &&
                        path.find("trash") == std::string::npos))
            return;
          fired = true;
          secondChanged = owner(id, second, false);
        };
      }
      const int first = roll(8);
      const std::string firstChanged = owner(id, first < 6 ? first : first + 2, false);
      ws->waitForServerPushes();
      {
        std::lock_guard lock(bed.gmail.mutex);
        bed.gmail.onRequest = nullptr;
      }
      ws->waitForServerPushes();
      noteIntent(firstChanged);
      noteIntent(secondChanged);
    } else if (what < 12) {
      ws->waitForServerPushes();
      outage = !outage;
      std::lock_guard lock(bed.gmail.mutex);
      bed.gmail.drops = outage ? 1'000'000 : 0;
    } else if (what < 14) {
      // Another device: a read, an archive, a label or a move to the trash, or their undoing.
      const char* labels[] = {"UNREAD", "INBOX", "Label_9", "TRASH"};
      const std::string label = labels[roll(4)];
      const bool putOn = roll(2) == 0;
      elsewhere(id, label, putOn, threadOf[id].back() % 2 == 1 && roll(2) == 0);
    } else if (what < 16) {
      ws->waitForServerPushes();
      // Now and then a full one, or Gmail drops the history before it.
      const int kind = roll(8);
      if (kind == 1) bed.gmail.expireHistory();
      if (debug && kind < 2) std::printf(kind == 0 ? "full sync\n" : "history expired\n");
      try {
        sync(kind == 0);
      } catch (const ProviderError&) {
        EXPECT_TRUE(outage);
      }
    } else if (what < 17) {
      ws->waitForServerPushes();
      startAgain(false);
    } else if (what < 20) {
      // A later pass sends what waits; now and then Gmail carries out its first write and the
      // answer is lost, and now and then Norl is then killed, or quits while Gmail holds it.
      ws->waitForServerPushes();
      const int lost = roll(8);
      bed.clock.advance(3600);
      if (lost == 2) {
        trace += "(replay, quit) ";
        quitDuring([&] { (void)ws->sendPendingChanges("acct"); });
        startAgain(true);
      } else {
        if (lost < 2) {
          trace += lost == 0 ? "(replay lost) " : "(replay lost, killed) ";
          std::lock_guard lock(bed.gmail.mutex);
          bed.gmail.cutWrites = 1;
        }
        (void)ws->sendPendingChanges("acct");
        ws->waitForServerPushes();
        {
          std::lock_guard lock(bed.gmail.mutex);
          bed.gmail.cutWrites = 0;
        }
        if (lost == 1) startAgain(true);
      }
    } else {
      // A sync (full or from the history) during which the owner changes the conversation in the
      // window, or another device relabels it: at one of the sync's reads, Gmail has the change
      // before that read is answered, or once its answer is made and before it arrives, or (the
      // owner's) only after the sync is over, the change's relabel held until then.
      ws->waitForServerPushes();
      const bool full = roll(3) == 0;
      const bool byOwner = roll(3) != 0;
      const int timing = roll(byOwner ? 3 : 2);
      // Any of the owner's kinds but opening (6).
      int kind = roll(9);
      if (kind >= 6) kind += 1;
      const char* labels[] = {"UNREAD", "INBOX", "Label_9", "TRASH"};
      const std::string label = labels[roll(4)];
      const bool putOn = roll(2) == 0;
      const bool one = threadOf[id].back() % 2 == 1 && roll(2) == 0;
      trace += "(" + std::string(full ? "full " : "") + std::to_string(byOwner ? kind : -1) + "@" +
               std::to_string(timing) + ") ";
      if (debug)
        std::printf("%s with %s at timing %d\n", full ? "full sync" : "sync",
                    byOwner ? "the owner's change" : "a relabel", timing);
      std::string changed;
      auto change = [&] {
        if (byOwner) {
          // What the owner sees as they make it, whatever the sync then writes.
          changed = owner(id, kind, false);
          noteIntent(changed);
          return;
        }
        elsewhere(id, label, putOn, one);
      };
      enum { idle, chosen, fired };
      std::atomic<int> state{idle};
      std::promise<void> over;
      const std::shared_future<void> syncOver = over.get_future().share();
      {
        std::lock_guard lock(bed.gmail.mutex);
        // Until the change is made, every request is the sync's, one at a time.
        bed.gmail.onArrival = [&](const std::string& method, const std::string& path) {
          if (state == fired) {
            if (timing == 2 && method == "POST") syncOver.wait();
            return;
          }
          if (state != idle || method != "GET" ||
              !(path.starts_with("/history") || path.starts_with("/threads") ||
                path.starts_with("/messages")) ||
              roll(4) == 0)
            return;
          state = chosen;
          if (timing != 0) return;
          state = fired;
          change();
          ws->waitForServerPushes();
        };
        bed.gmail.onRequest = [&](const std::string&) {
          if (timing != 2 || state != chosen) return;
          state = fired;
          change();  // under the fake's lock: its relabel waits for it
        };
        bed.gmail.onAnswered = [&](const std::string&) {
          if (timing != 1 || state != chosen) return;
          state = fired;
          change();
          ws->waitForServerPushes();
        };
      }
      try {
        sync(full);
      } catch (const ProviderError&) {
        EXPECT_TRUE(outage);
      }
      {
        std::lock_guard lock(bed.gmail.mutex);
        bed.gmail.onArrival = nullptr;
        bed.gmail.onRequest = nullptr;
        bed.gmail.onAnswered = nullptr;
      }
      over.set_value();
      ws->waitForServerPushes();
      // No read met it: it comes after the sync.
      if (state != fired) change();
      ws->waitForServerPushes();
      if (!changed.empty() && !touched.count(changed))
        EXPECT_EQ(shown(changed), intent[changed])
            << "the sync kept the owner's change; steps: " << trace;
    }
    ws->waitForServerPushes();
    if (debug) {
      std::printf("step %d what %d:", step, what);
      for (const auto& c : ids) std::printf(" [%s]", shown(c).c_str());
      std::printf("\n");
      for (const auto& line : bed.gmail.callLines()) std::printf("  %s\n", line.c_str());
      bed.gmail.clearCalls();
    }
  }
  settle();
}

}  // namespace
}  // namespace norl::testing
