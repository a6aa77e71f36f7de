#include "providers/support/IngestBatch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/models/Account.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/ConversationWriter.h"
#include "providers/support/TempDir.h"

namespace norl {
namespace {

SyncedThread batchThread(const std::string& id) {
  SyncedMessage m;
  m.providerMessageId = "m-" + id;
  m.date = dateFromSeconds(1000);
  m.envelope.from = Person("Ana", "ana@example.com");
  m.envelope.subject = "About " + id;
  m.snippet = "text of " + id;
  SyncedThread t;
  t.providerThreadId = id;
  t.messages = {m};
  return t;
}

class IngestBatchTest : public ::testing::Test {
 protected:
  IngestBatchTest() {
    store.save(Account("acct", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                       AccountStatus::ok, dateFromSeconds(0)));
    // Its change is announced now, not amid what a test looks for.
    clock.advance(1);
    queue.runReady();
    sqlite3_open((dir.path() / "norl.sqlite").c_str(), &raw);
  }
  ~IngestBatchTest() override { sqlite3_close(raw); }

  // What another connection sees: only committed writes.
  int committed(const std::string& kind) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM docs WHERE kind=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    const int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  test::TempDir dir;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{(dir.path() / "norl.sqlite").string(), queue};
  ConversationWriter writer{"acct", store};
  sqlite3* raw = nullptr;
};

TEST_F(IngestBatchTest, CommitsByCountByTimeAndAtTheEnd) {
  {
    IngestBatch batch(writer, store, {.threads = 3, .open = std::chrono::hours(1)}, clock);
    batch.add(batchThread("t1"));
    batch.add(batchThread("t2"));
    EXPECT_EQ(committed("conversation"), 0) << "the batch is still open";
    EXPECT_EQ(store.all<Conversation>().size(), 2u) << "the writing thread sees its own writes";
    batch.add(batchThread("t3"));
    EXPECT_EQ(committed("conversation"), 3);
    EXPECT_EQ(committed("message"), 3);
    EXPECT_EQ(batch.pending(), 0u);

    // A batch open for longer than its limit commits at the next thread.
    IngestBatch timed(writer, store, {.threads = 100, .open = std::chrono::milliseconds(500)},
                      clock);
    timed.add(batchThread("t4"));
    clock.advance(0.4);
    timed.add(batchThread("t5"));
    EXPECT_EQ(committed("conversation"), 3);
    clock.advance(0.2);
    timed.add(batchThread("t6"));
    EXPECT_EQ(committed("conversation"), 6);
    timed.add(batchThread("t7"));
  }
  EXPECT_EQ(committed("conversation"), 7) << "what is open is committed at the end";
  EXPECT_EQ(store.value("thread:acct:t7"), store.all<Conversation>(true).front().id);
}

TEST_F(IngestBatchTest, AFailedThreadIsUndoneAloneAndTheBatchGoesOn) {
  sqlite3_exec(raw,
               "CREATE TRIGGER refuse BEFORE INSERT ON kv WHEN NEW.key = 'thread:acct:bad' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
               nullptr, nullptr, nullptr);
  std::vector<std::set<std::string>> posts;
  StoreSubscription sub = store.subscribe([&](const auto& kinds) { posts.push_back(kinds); });
  IngestBatch batch(writer, store, {.threads = 10, .open = std::chrono::hours(1)}, clock);
  batch.add(batchThread("good1"));
  EXPECT_THROW(batch.add(batchThread("bad")), StoreError);
  batch.add(batchThread("good2"));
  clock.advance(1);
  queue.runReady();
  EXPECT_TRUE(posts.empty()) << "nothing is announced before the commit";
  batch.flush();
  clock.advance(1);
  queue.runReady();
  EXPECT_EQ(posts, (std::vector<std::set<std::string>>{{"conversation", "message"}}));
  EXPECT_EQ(committed("conversation"), 2);
  EXPECT_EQ(committed("message"), 2);
  for (const Conversation& c : store.all<Conversation>()) EXPECT_NE(c.providerThreadId, "bad");
  // Search entries are written at the commit, for the threads that stayed only.
  EXPECT_EQ(store.searchIds(Conversation::kind, "about", 10).size(), 2u);
  EXPECT_EQ(store.searchIds(Message::kind, "about", 10).size(), 2u);
  EXPECT_TRUE(store.searchIds(Message::kind, "bad", 10).empty());
}

// A re-sync in a batch that drops a message deletes the message's attachment file only once the
// batch commits: a kill before the commit must not leave a stored message whose file is gone. A
// thread undone inside the batch keeps both.
TEST_F(IngestBatchTest, FilesOfDroppedMessagesGoAfterTheCommit) {
  auto twoMessages = [](const std::string& id) {
    SyncedThread t = batchThread(id);
    SyncedMessage second = t.messages[0];
    second.providerMessageId += "-2";
    second.date = dateFromSeconds(2000);
    t.messages.push_back(second);
    for (auto& m : t.messages) {
      mime::MIMEContent c;
      c.text = "body";
      c.attachments = {AttachmentRef{"1", m.providerMessageId + ".pdf", "application/pdf", 3, {}}};
      m.content = c;
    }
    return t;
  };
  std::map<std::string, std::string> files;  // thread id: the file of its second message
  for (const std::string id : {"kept", "undone"}) {
    const auto c = writer.upsert(twoMessages(id));
    const auto messages = store.children<Message>(c->id);
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages)
      if (m.providerMessageId.ends_with("-2"))
        files[id] = AttachmentFiles::save("pdf", m, 0, store);
  }
  {
    IngestBatch batch(writer, store, {.threads = 10, .open = std::chrono::hours(1)}, clock);
    batch.add(batchThread("kept"));  // the second message is no longer in the thread
    EXPECT_THROW(batch.add(batchThread("undone"), std::nullopt,
                           [](const Conversation&) { throw StoreError::sqlite("refused"); }),
                 StoreError);
    EXPECT_TRUE(std::filesystem::exists(files["kept"])) << "deleted before the commit";
    batch.flush();
  }
  EXPECT_FALSE(std::filesystem::exists(files["kept"]));
  EXPECT_TRUE(std::filesystem::exists(files["undone"]));
  EXPECT_EQ(store.all<Message>().size(), 3u);
  std::filesystem::remove(files["undone"]);
}

// The process dies with a batch open (no commit, no rollback, no destructor): the batches it
// committed are there when the store is opened again, and nothing of the open one is.
TEST_F(IngestBatchTest, ACrashWithABatchOpenKeepsTheCommittedThreadsAndNoHalfThread) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A store of its own: connections do not cross a fork.
    ManualMainQueue childQueue{clock};
    NorlStore childStore{(dir.path() / "norl.sqlite").string(), childQueue};
    ConversationWriter childWriter{"acct", childStore};
    IngestBatch batch(childWriter, childStore, {.threads = 2, .open = std::chrono::hours(1)},
                      clock);
    batch.add(batchThread("c1"));
    batch.add(batchThread("c2"));
    batch.add(batchThread("c3"));
    ::_exit(batch.pending() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ManualMainQueue reopenedQueue{clock};
  NorlStore reopened{(dir.path() / "norl.sqlite").string(), reopenedQueue};
  std::vector<std::string> threads;
  for (const Conversation& c : reopened.all<Conversation>()) threads.push_back(c.providerThreadId);
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(threads, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(committed("message"), 2);
  EXPECT_FALSE(reopened.value("thread:acct:c3"));
  EXPECT_EQ(reopened.searchIds(Message::kind, "about", 10).size(), 2u);
}

}  // namespace
}  // namespace norl
