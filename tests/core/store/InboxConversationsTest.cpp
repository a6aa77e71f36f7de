#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>

#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {

Conversation conversation(const std::string& id, ConversationState state, double at) {
  return Conversation(id, "acc", "t-" + id, "Subject", {}, "", dateFromSeconds(at), false, state,
                      Actor::rule("Norl"), {}, false, 1, false);
}

std::vector<std::string> idsOf(const std::vector<Conversation>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

TEST(InboxConversations, ByStateNewestFirstWithoutArchivedOrTrashed) {
  FixedClock clock(dateFromSeconds(1000));
  ManualMainQueue queue(clock);
  NorlStore store(":memory:", queue);
  std::vector<Conversation> all;
  for (int i = 0; i < 5; ++i)
    all.push_back(conversation("n" + std::to_string(i), ConversationState::needsYou, i));
  all.push_back(conversation("w", ConversationState::waiting, 10));
  Conversation archived = conversation("a", ConversationState::needsYou, 11);
  archived.archived = true;
  Conversation trashed = conversation("t", ConversationState::needsYou, 12);
  trashed.trashed = true;
  all.push_back(archived);
  all.push_back(trashed);
  store.saveAll(all);
  // A row that is not JSON neither fails the save nor shows up.
  store.saveRows("conversation", {NorlStore::Row{"junk", std::nullopt, 99, "not json"}});

  EXPECT_EQ(idsOf(store.inboxConversations(ConversationState::needsYou, 10)),
            (std::vector<std::string>{"n4", "n3", "n2", "n1", "n0"}));
  EXPECT_EQ(idsOf(store.inboxConversations(ConversationState::needsYou, 2, 2)),
            (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(idsOf(store.inboxConversations(ConversationState::waiting, 10)),
            std::vector<std::string>{"w"});

  // A change of state moves the conversation between the lists.
  all[0].state = ConversationState::done;
  all[0].archived = true;
  store.save(all[0]);
  EXPECT_EQ(store.inboxConversations(ConversationState::needsYou, 10).size(), 4u);
  EXPECT_TRUE(store.inboxConversations(ConversationState::done, 10).empty());
}

TEST(InboxConversations, AnOlderDatabaseGetsTheIndexOnOpen) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("norl-turn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "norl.sqlite").string();
  FixedClock clock(dateFromSeconds(1000));
  ManualMainQueue queue(clock);
  {
    NorlStore store(file, queue);
    store.save(conversation("c", ConversationState::fyi, 1));
  }
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "DROP INDEX docs_turn", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  {
    NorlStore store(file, queue);
    EXPECT_EQ(idsOf(store.inboxConversations(ConversationState::fyi, 10)),
              std::vector<std::string>{"c"});
  }
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name='docs_turn'", -1, &st,
                     nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norl
