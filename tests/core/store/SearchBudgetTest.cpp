#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/store/search/UnboundedSearches.h"
#include "core/triage/SearchQuery.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {
namespace fs = std::filesystem;

Conversation mail(int i, const std::string& subject) {
  return Conversation("c" + std::to_string(i), "a1", "t" + std::to_string(i), subject,
                      {Person("Bo", "sender5@example.test")}, "", dateFromSeconds(1000 + i), false,
                      ConversationState::needsYou, Actor::rule("Norl"), std::vector<std::string>{},
                      false, 1, false);
}

// A search that runs past its budget answers with what it found, marked as cut short, and never
// with nothing while matches exist; unbounded, the same search finds them all.
TEST(SearchBudget, ASearchPastItsBudgetAnswersWithItsNewestMatchesMarkedPartial) {
  const fs::path folder = fs::temp_directory_path() / ("norl-budget-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  FixedClock clock(dateFromSeconds(0));
  ManualMainQueue queue(clock);
  {
    NorlStore store((folder / "norl.sqlite").string(), queue);
    constexpr int kMatching = 3000;
    store.transaction([&] {
      for (int i = 0; i < kMatching; ++i)
        store.save(mail(i, "Weekly budget report " + std::to_string(i) + " 会议记录"));
    });
    // No time at all: every search is past its budget at its first look.
    store.setSearchBudget({std::chrono::milliseconds(0), 1});
    const struct {
      const char* query;
    } rows[] = {{"report"}, {"rep"}, {"budget report"}, {"会议"}, {"\"weekly budget\""}};
    for (const auto& row : rows) {
      bool partial = false;
      const std::vector<int64_t> found =
          store
              .searchRowsByKind({Conversation::kind}, row.query, 20, {}, NorlStore::WordEnds::open,
                                &partial)
              .front();
      EXPECT_EQ(found.size(), 20u) << row.query;
      EXPECT_TRUE(partial) << row.query;
      // Through the searches of the command bar and the agents: a page, newest first.
      bool queryPartial = false;
      const std::vector<Conversation> listed =
          SearchQuery::parse(row.query).run(store, 6, {}, &queryPartial);
      ASSERT_EQ(listed.size(), 6u) << row.query;
      EXPECT_EQ(listed.front().id, "c" + std::to_string(kMatching - 1)) << row.query;
      EXPECT_TRUE(queryPartial) << row.query;
    }
    // A from: term alone, named by the index beyond the newest conversations.
    bool fromPartial = false;
    EXPECT_EQ(SearchQuery::parse("from:sender5@").run(store, 6, {}, &fromPartial).size(), 6u);
    {
      const UnboundedSearches unbounded;
      bool partial = true;
      const std::vector<int64_t> found =
          store
              .searchRowsByKind({Conversation::kind}, "report", kMatching, {},
                                NorlStore::WordEnds::open, &partial)
              .front();
      EXPECT_EQ(found.size(), static_cast<size_t>(kMatching));
      EXPECT_FALSE(partial);
    }
    // A stop of every search (the program's quitting) ends them with nothing, at once.
    store.setSearchBudget({});
    store.stopSearches();
    EXPECT_TRUE(store.searchIds(Conversation::kind, "report", 10).empty());
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace norl
