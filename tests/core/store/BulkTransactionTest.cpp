#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

Message message(const std::string& id, const std::string& body) {
  Message m;
  m.id = id;
  m.conversationId = "c";
  m.subject = "Subject";
  m.bodyText = "shared " + body;
  return m;
}

class BulkTransactionTest : public ::testing::Test {
 protected:
  BulkTransactionTest() {
    std::string tmpl = (fs::temp_directory_path() / "norl-bulk-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    store = std::make_unique<NorlStore>((dir / "norl.sqlite").string(), queue);
  }
  ~BulkTransactionTest() override {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<std::string> found(const std::string& word) {
    auto ids = store->searchIds(Message::kind, word, 100);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  fs::path dir;
  FixedClock clock{dateFromSeconds(1000)};
  ManualMainQueue queue{clock};
  std::unique_ptr<NorlStore> store;
};

using Ids = std::vector<std::string>;

// The entries written at the commit end as if each write had made its own at once: a rolled-back
// savepoint leaves none, a second save replaces the first, a removal takes its entry along.
TEST_F(BulkTransactionTest, EntriesAtTheCommitMatchWhatEachWriteLeft) {
  store->save(message("kept", "before"));
  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("a", "alpha"));
    EXPECT_THROW(store->transaction([&] {
      store->save(message("b", "bravo"));
      store->save(message("kept", "changed"));
      throw StoreError::sqlite("refused");
    }),
                 StoreError);
    store->save(message("c", "charlie"));
    store->save(message("c", "delta"));
    store->save(message("d", "echo"));
    store->remove<Message>("d");
    store->transaction([&] { store->save(message("e", "foxtrot")); });
    tx.commit();
  }
  EXPECT_EQ(found("shared"), (Ids{"a", "c", "e", "kept"}));
  EXPECT_EQ(found("alpha"), Ids{"a"});
  EXPECT_EQ(found("before"), Ids{"kept"});
  EXPECT_EQ(found("delta"), Ids{"c"});
  for (const char* gone : {"bravo", "changed", "charlie", "echo"})
    EXPECT_EQ(found(gone), Ids{}) << gone;
  EXPECT_EQ(found("foxtrot"), Ids{"e"});
  EXPECT_FALSE(store->get<Message>("b"));

  // Saving what is stored, in a later bulk transaction, keeps one entry per document.
  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("a", "alpha"));
    store->save(message("c", "delta"));
    tx.commit();
  }
  EXPECT_EQ(found("shared"), (Ids{"a", "c", "e", "kept"}));
}

TEST_F(BulkTransactionTest, RollbackAndEraseInsideABulkTransaction) {
  store->save(message("old", "older"));
  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("lost", "lost"));
  }  // ended without a commit
  EXPECT_EQ(found("shared"), Ids{"old"});
  EXPECT_FALSE(store->get<Message>("lost"));

  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("before", "before"));
    store->eraseAll();
    store->save(message("after", "after"));
    tx.commit();
  }
  EXPECT_EQ(found("shared"), Ids{"after"});

  // An erase undone with its savepoint keeps the entries written before it.
  {
    NorlStore::Transaction tx = store->beginBulk();
    store->save(message("next", "next"));
    EXPECT_THROW(store->transaction([&] {
      store->eraseAll();
      throw StoreError::sqlite("refused");
    }),
                 StoreError);
    tx.commit();
  }
  EXPECT_EQ(found("shared"), (Ids{"after", "next"}));

  // The store goes on writing entries at once afterwards.
  store->save(message("plain", "plain"));
  EXPECT_EQ(found("plain"), Ids{"plain"});
}

// Threads written as a bulk ingest writes them (a conversation, then its messages, some of them
// written again later) leave an index that answers every search as writing them one by one does,
// ranking included.
TEST_F(BulkTransactionTest, InterleavedKindsSearchAsWrittenOneByOne) {
  NorlStore plain((dir / "plain.sqlite").string(), queue);
  auto writeAll = [](NorlStore& s) {
    const char* words[] = {"alpha", "bravo", "charlie", "delta"};
    for (int t = 0; t < 12; ++t) {
      Conversation c;
      c.id = "c" + std::to_string(t);
      c.subject = std::string("thread ") + words[t % 4];
      c.snippet = "shared " + std::string(words[(t + 1) % 4]);
      s.save(c);
      std::vector<Message> ms;
      for (int m = 0; m <= t % 3; ++m) {
        Message msg = message("m" + std::to_string(t) + "-" + std::to_string(m),
                              std::string(words[(t + m) % 4]) + " " + words[m % 4]);
        msg.conversationId = c.id;
        ms.push_back(msg);
      }
      s.saveAll(ms);
      if (t % 5 == 4) s.save(message("m" + std::to_string(t - 3) + "-0", "delta delta rewritten"));
    }
  };
  writeAll(plain);
  {
    NorlStore::Transaction tx = store->beginBulk();
    writeAll(*store);
    tx.commit();
  }
  for (const char* word : {"shared", "alpha", "bravo", "charlie", "delta", "rewritten", "thread"})
    for (std::string_view kind : {Message::kind, Conversation::kind})
      EXPECT_EQ(store->searchIds(kind, word, 100), plain.searchIds(kind, word, 100))
          << kind << " " << word;
  EXPECT_EQ(store->searchIds(Message::kind, "delta", 100).size(), 8u);
}

}  // namespace
}  // namespace norl
