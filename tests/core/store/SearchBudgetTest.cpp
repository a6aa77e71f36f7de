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

// Words that each begin more terms than a search's expression holds, in most documents: cut by
// the budget while their lists are read, the search answers with the newest documents holding
// all of them, ranked among themselves and marked partial, in place of a walk that would first
// merge every such term for the whole index. Words that seldom meet are followed further back.
TEST(SearchBudget, CommonWordsPastTheBudgetAnswerWithTheNewestDocumentsHoldingAll) {
  const fs::path folder =
      fs::temp_directory_path() / ("norl-budget-words-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  FixedClock clock(dateFromSeconds(0));
  ManualMainQueue queue(clock);
  {
    NorlStore store((folder / "norl.sqlite").string(), queue);
    constexpr int kCount = 6000;
    auto variant = [](int i, int salt) {
      return std::string(1, static_cast<char>('a' + (i * 7 + salt) % 26)) +
             static_cast<char>('a' + (i / 26 + salt) % 4);
    };
    std::vector<Conversation> all;
    for (int i = 0; i < kCount; ++i) {
      std::string subject = "kappa" + variant(i, 1) + " lambda" + variant(i, 2) + " mu" +
                            variant(i, 3) + " item " + std::to_string(i);
      if (i % 7 == 0) subject += " nuance";
      all.push_back(mail(i, subject));
      if (all.size() == 1000) {  // several segments
        store.saveAll(all);
        all.clear();
      }
    }
    // Enough for the search's first reads, not for the words' lists.
    store.setSearchBudget({std::chrono::milliseconds(60000), 3000});
    auto newest = [&](int count, int every) {
      std::vector<std::string> ids;
      for (int i = kCount - 1; i >= 0 && static_cast<int>(ids.size()) < count; --i)
        if (i % every == 0) ids.push_back("c" + std::to_string(i));
      return ids;
    };
    for (const auto& [query, every] : {std::pair<const char*, int>{"kappa lambda mu", 1},
                                       std::pair<const char*, int>{"kappa nuance", 7},
                                       std::pair<const char*, int>{"mu lambda nuan", 7}}) {
      bool partial = false;
      const std::vector<int64_t> rows = store
                                            .searchRowsByKind({Conversation::kind}, query, 20, {},
                                                              NorlStore::WordEnds::open, &partial)
                                            .front();
      EXPECT_EQ(rows.size(), 20u) << query;
      EXPECT_TRUE(partial) << query;
      bool listedPartial = false;
      std::vector<std::string> listed;
      for (const Conversation& c : SearchQuery::parse(query).run(store, 20, {}, &listedPartial))
        listed.push_back(c.id);
      EXPECT_EQ(listed, newest(20, every)) << query;
      EXPECT_TRUE(listedPartial) << query;
    }
    const UnboundedSearches unbounded;
    bool partial = true;
    EXPECT_EQ(store
                  .searchRowsByKind({Conversation::kind}, "kappa nuance", kCount, {},
                                    NorlStore::WordEnds::open, &partial)
                  .front()
                  .size(),
              static_cast<size_t>((kCount + 6) / 7));
    EXPECT_FALSE(partial);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace norl
