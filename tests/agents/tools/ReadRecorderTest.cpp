#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "agents/mcp/MCPHandler.h"
#include "agents/support/ToolBed.h"
#include "agents/tools/ReadRecorder.h"
#include "core/models/ActivityEntry.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"

namespace norl {
namespace {

using test::ToolBed;

// Only a guard against a hang: a passing run never waits on it.
constexpr std::chrono::seconds kHung{60};

ActivityEntry entry(const std::string& id, double at) {
  return ActivityEntry(id, dateFromSeconds(at), Actor::agent("a1", "Ada"), ActivityKind::read,
                       "Ada read " + id, "conversation:" + id);
}

TEST(ReadRecorder, EntriesFromManyThreadsAreAllSavedWithTheirDates) {
  ToolBed bed;
  constexpr int kThreads = 8, kEach = 300;  // more than one batch
  {
    ReadRecorder recorder(bed.store);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          recorder.record(
              entry(std::to_string(t) + "-" + std::to_string(i), 1e9 + t * 1000 + i + 0.25));
      });
    for (auto& t : threads) t.join();
    recorder.flush();
    const auto saved = bed.store.all<ActivityEntry>();
    ASSERT_EQ(saved.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t n = 0; n < saved.size(); ++n) {
      const int t = static_cast<int>(n) / kEach, i = static_cast<int>(n) % kEach;
      EXPECT_EQ(saved[n].id, std::to_string(t) + "-" + std::to_string(i));
      EXPECT_EQ(toSeconds(saved[n].date), 1e9 + t * 1000 + i + 0.25);
      EXPECT_EQ(saved[n].target, "conversation:" + saved[n].id);
    }
    // Entries of one date keep the order they were recorded in.
    for (int i = 0; i < 5; ++i) recorder.record(entry("same" + std::to_string(i), 2e9));
    recorder.flush();
    const auto same = bed.store.range<ActivityEntry>(2e9, 2e9 + 1);
    ASSERT_EQ(same.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(same[i].id, "same" + std::to_string(i));
    for (int i = 0; i < 50; ++i) recorder.record(entry("late" + std::to_string(i), 3e9 + i));
  }
  // Stopping saved what was still queued.
  EXPECT_EQ(bed.store.range<ActivityEntry>(3e9, 4e9).size(), 50u);
}

// What comes within the gap after a batch waits for the next one, so agents reading at once cost
// a few commits a second; a flush, or stopping, never waits for the gap.
TEST(ReadRecorder, BatchesAreAGapApartButFlushAndStopDoNotWait) {
  ToolBed bed;
  auto run = std::async(std::launch::async, [&] {
    ReadRecorder recorder(bed.store, std::chrono::hours(1));
    recorder.record(entry("a", 1e9));
    recorder.flush();
    EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 1u);
    recorder.record(entry("b", 1e9 + 1));
    recorder.record(entry("c", 1e9 + 2));
    EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 1u) << "saved within the gap";
    recorder.flush();
    EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 3u);
    recorder.record(entry("d", 1e9 + 3));
  });
  ASSERT_EQ(run.wait_for(kHung), std::future_status::ready) << "waited for the gap";
  EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 4u) << "stopping saves what is queued";
}

// While another writer holds the store (a sync, a long change), an agent's search answers at once
// and its entry is saved once the writer is done. An entry not saved yet is still in the agent's
// next list_activity answer.
TEST(ReadRecorder, ReadsDoNotWaitForTheWriterAndListActivitySeesThem) {
  ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  bed.addConversation("c1", ConversationState::needsYou, 600);
  MCPHandler handler(bed.store, bed.workspace.get(), nullptr, bed.bed.clock);
  auto call = [&](const std::string& tool, const std::string& arguments) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                             tool + R"(","arguments":)" + arguments + "}}";
    return JSONValue::parse(handler.handle(body, bed.agent).value_or("{}"));
  };
  auto text = [](const JSONValue& reply) {
    const JSONValue& result = *reply.find("result");
    EXPECT_EQ(result.find("isError")->boolValue(), false) << reply.encoded();
    return JSONValue::parse(
        *(*result.find("content")->arrayValue())[0].find("text")->stringValue());
  };

  std::future<JSONValue> search;  // before the writer, which must go first should the test fail
  std::optional<NorlStore::Lock> writer(bed.store.lock());
  search = std::async(std::launch::async,
                      [&] { return call("search_conversations", R"({"query":"Subject"})"); });
  ASSERT_EQ(search.wait_for(kHung), std::future_status::ready)
      << "the search waited for the writer";
  EXPECT_EQ(text(search.get()).find("conversations")->arrayValue()->size(), 1u);
  writer.reset();
  handler.reads().flush();
  const auto saved = bed.store.all<ActivityEntry>();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].summary, "Ada searched mail for \u201CSubject\u201D");
  EXPECT_EQ(saved[0].date, bed.at(0));

  handler.reads().pause();
  (void)text(call("get_conversation", R"({"id":"c1"})"));
  EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 1u);  // not saved yet
  const JSONValue activity = *text(call("list_activity", R"({"mine_only":true})")).find("activity");
  ASSERT_EQ(activity.arrayValue()->size(), 2u);
  EXPECT_EQ(*(*activity.arrayValue())[0].find("summary")->stringValue(),
            "Ada read \u201CSubject c1\u201D");
  EXPECT_EQ(*(*activity.arrayValue())[0].find("kind")->stringValue(), "read");
}

// A store that does not take the entries for a while (here another program's lock, outwaited
// quickly): they are kept and saved once it does; the log says once that saving fails and once
// that it works again, with the count, not once a batch.
TEST(ReadRecorder, EntriesTheStoreDoesNotTakeAreKeptAndTheLogSaysSoOnce) {
  ToolBed bed;
  bed.store.setBusyWait(std::chrono::milliseconds(20));
  ReadRecorder recorder(bed.store);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(bed.store.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO kv(key,value) VALUES ('x','1');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  LogCapture log;
  for (int i = 0; i < 5; ++i) {
    recorder.record(entry("e" + std::to_string(i), 1e9 + i));
    recorder.flush();
  }
  EXPECT_EQ(recorder.unsaved().size(), 5u);
  auto lines = [&](std::string_view text) {
    int n = 0;
    for (const auto& r : log.records()) n += r.message.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(lines("Could not record agent reads"), 1);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  recorder.flush();
  EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 5u);
  EXPECT_TRUE(recorder.unsaved().empty());
  EXPECT_EQ(lines("Recording agent reads again after"), 1);
}

// Another program holds the store's write lock (an outside sqlite3 in BEGIN IMMEDIATE) for longer
// than anyone waits here: an agent reading and asking for its Activity gets its answers at once,
// with its own reads in them, and its entries are saved once the lock is let go.
TEST(ReadRecorder, AnotherProgramsWriteLockHoldsUpNoRead) {
  ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  bed.addConversation("c1", ConversationState::needsYou, 600);
  // Longer than the guard below: a read that waited for the lock cannot pass.
  bed.store.setBusyWait(std::chrono::minutes(5));
  MCPHandler handler(bed.store, bed.workspace.get(), nullptr, bed.bed.clock);
  auto call = [&](const std::string& tool, const std::string& arguments) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                             tool + R"(","arguments":)" + arguments + "}}";
    const JSONValue reply = JSONValue::parse(handler.handle(body, bed.agent).value_or("{}"));
    const JSONValue& result = *reply.find("result");
    EXPECT_EQ(result.find("isError")->boolValue(), false) << reply.encoded();
    return JSONValue::parse(
        *(*result.find("content")->arrayValue())[0].find("text")->stringValue());
  };

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(bed.store.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO kv(key,value) VALUES ('x','1');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto reading = std::async(std::launch::async, [&] {
    (void)call("search_conversations", R"({"query":"Subject"})");
    (void)call("get_conversation", R"({"id":"c1"})");
    return call("list_activity", R"({"mine_only":true})");
  });
  const bool answered = reading.wait_for(kHung) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a read waited for the other program's lock";
  if (answered) {
    const JSONValue activity = *reading.get().find("activity");
    ASSERT_EQ(activity.arrayValue()->size(), 2u);
    EXPECT_EQ(*(*activity.arrayValue())[0].find("summary")->stringValue(),
              "Ada read \u201CSubject c1\u201D");
  }
  EXPECT_TRUE(bed.store.all<ActivityEntry>().empty()) << "saved through the other program's lock";
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  handler.reads().flush();
  EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 2u);
}

}  // namespace
}  // namespace norl
