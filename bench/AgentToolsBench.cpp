// get_today and search_conversations over a store of 100,000 conversations. The tools read Your
// turn through the store's index by state, so a call costs what it returns, not the store's size.
// Counters: p50_ms and p99_ms of single calls.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "agents/tools/NorlTools.h"
#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Event.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"

namespace norl {
namespace {

// Times tool calls made directly on the tool objects, with no server or network in between. One
// World, built on first use and shared by the benchmarks, seeds a temporary store with
// conversations, events and today items, and the fixed clock and counter-derived data make its
// contents the same on each run. The helper that runs the tools collects one latency per iteration
// and takes the percentiles from the sorted list, while the last benchmark decodes the whole table
// as a yardstick.
constexpr int kConversations = 100000;
// Seeded dates are offsets from this instant and the clock is fixed to it, so how old or how far
// ahead an item is doesn't depend on when the bench runs.
constexpr double kNow = 1796029200;

struct World {
  std::filesystem::path dir;
  // Must stay declared before queue, which is constructed from it; members are initialised in
  // declaration order.
  FixedClock clock{dateFromSeconds(kNow)};
  ManualMainQueue queue{clock};
  std::unique_ptr<NorlStore> store;
  ProviderRegistry registry;
  std::unique_ptr<Workspace> workspace;
  AgentRecord agent;

  World() {
    std::string templ = (std::filesystem::temp_directory_path() / "norl-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    dir = templ;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    store = std::make_unique<NorlStore>((dir / "norl.sqlite").string(), queue);
    workspace = std::make_unique<Workspace>(*store, registry, clock);
    store->save(Account("acc", AccountKind::google, "me@example.com", "Work", AccountColor::work,
                        AccountStatus::ok, dateFromSeconds(kNow - 1e6)));
    store->save(
        CalendarInfo("cal", "acc", "p", "Work", AccountColor::work, true, CalendarSource::google));
    agent = AgentRecord("agent", "Bench", AgentClient::other, AgentLevel::read,
                        std::string(64, 'a'), false, clock);
    store->save(agent);
    std::vector<Conversation> batch;
    const ConversationState states[] = {ConversationState::needsYou, ConversationState::waiting,
                                        ConversationState::fyi, ConversationState::done,
                                        ConversationState::fyi};
    // Conversation i is i minutes old, so the set reaches back about 69 days. The remainders
    // overlap on purpose-built cycles: i = 0 is needsYou, archived and snoozed at once, while i =
    // 3 is done and therefore archived.
    for (int i = 0; i < kConversations; ++i) {
      Conversation c("c" + std::to_string(i), "acc", "t" + std::to_string(i),
                     "Subject number " + std::to_string(i),
                     {Person("Sender " + std::to_string(i % 977),
                             "s" + std::to_string(i % 977) + "@example.com"),
                      Person("", "me@example.com")},
                     "A snippet of the newest message in the thread",
                     dateFromSeconds(kNow - 60.0 * i), i % 3 == 0, states[i % 5],
                     Actor::rule("Norl"), {"Inbox"}, i % 7 == 0, 1 + i % 4, false);
      c.reason = "They asked you a question.";
      c.archived = c.state == ConversationState::done || i % 11 == 0;
      // A day past the fixed clock, so these snoozes never run out during the bench.
      if (i % 13 == 0) c.snoozedUntil = dateFromSeconds(kNow + 86400);
      batch.push_back(std::move(c));
      if (batch.size() == 5000) {
        store->saveAll(batch);
        batch.clear();
      }
    }
    // Saves what is left after the last full batch; with 100,000 conversations in batches of 5,000
    // that is nothing.
    store->saveAll(batch);
    std::vector<Event> events;
    // Meetings of 25 minutes start every half hour from 30 days back: event 1440 starts exactly at
    // kNow, and the last one lies over 11 days ahead.
    for (int i = 0; i < 2000; ++i)
      events.emplace_back("e" + std::to_string(i), "cal", "", "Meeting " + std::to_string(i),
                          dateFromSeconds(kNow - 86400 * 30 + 1800.0 * i),
                          dateFromSeconds(kNow - 86400 * 30 + 1800.0 * i + 1500), false,
                          std::vector<Attendee>{}, std::nullopt, false);
    store->saveAll(events);
    std::vector<TodayItem> items;
    for (int i = 0; i < 200; ++i)
      items.emplace_back("t" + std::to_string(i), SourceKind::github, "x" + std::to_string(i),
                         "Review", "detail", std::nullopt, "needs", std::nullopt,
                         dateFromSeconds(kNow - i), Actor::rule("GitHub"));
    store->saveAll(items);
    // As the program does at start-up: the search figures are kept in memory, read once here.
    store->keepSearchFiguresLoaded();
    store->waitForSearchFigures();
  }
  ~World() {
    // The workspace was built on a reference to the store, so it goes first, and the folder is
    // removed only once the store is gone.
    workspace.reset();
    store.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which would end the
    // program from a destructor.
    std::filesystem::remove_all(dir, ec);
  }

  // Hands out raw pointers to what this World owns, so a context must not outlive it.
  ToolContext context() {
    ToolContext c;
    c.workspace = workspace.get();
    c.store = store.get();
    c.agent = agent;
    c.clock = &clock;
    c.dataFolder = dir.string();
    return c;
  }
};

World& world() {
  // Built by the first caller, ahead of its timing loop, so seeding isn't measured.
  static World w;
  return w;
}

// The lookup, parsing and context are done once outside the loop. The name must be that of a known
// tool and the arguments a JSON object, as both results are dereferenced directly.
void timed(benchmark::State& state, const char* toolName, const char* arguments) {
  World& w = world();
  const NorlTool* tool = NorlTools::named(toolName);
  ToolArgs args;
  const JSONValue parsed = JSONValue::parse(arguments);
  args.raw = *parsed.objectValue();
  const ToolContext ctx = w.context();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    JSONValue out = tool->run(args, ctx);
    benchmark::DoNotOptimize(out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  // With 300 samples these are ms[150] and ms[297]; with 100 the p99 is ms[99], the slowest call.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_GetToday100k(benchmark::State& state) {
  timed(state, "get_today", "{}");
}
void BM_SearchNewest100k(benchmark::State& state) {
  timed(state, "search_conversations", "{}");
}
void BM_SearchText100k(benchmark::State& state) {
  // The name Sender 42 recurs at i = 42, 1019 and so on, 103 times in all, and 20 of those are in
  // the needsYou state.
  timed(state, "search_conversations", R"({"query":"sender 42 is:needs"})");
}
// For comparison: what reading Your turn by decoding every conversation would cost.
void BM_DecodeEveryConversation100k(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.store->all<Conversation>(true));
}

BENCHMARK(BM_GetToday100k)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_SearchNewest100k)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SearchText100k)->Unit(benchmark::kMillisecond)->Iterations(100);
// Few iterations, as each one decodes the entire table.
BENCHMARK(BM_DecodeEveryConversation100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace norl
