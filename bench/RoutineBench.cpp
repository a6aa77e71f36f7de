// The sorting routine over a store of 100,000 conversations: choosing the candidates of one run
// (500 of them wait unsorted), and a quiet timer tick when nothing waits to be sorted or drafted.
// Both read partial indexes over exactly those conversations, so neither reads the whole kind.
// Counters: p50_ms and p99_ms of single calls.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "agents/routine/Routine.h"
#include "agents/routine/RoutineSorting.h"
#include "agents/runs/CLILocator.h"
#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"

namespace norl {
namespace {

// Together with the 60 second spacing in World, this many conversations reach back 99,999 minutes,
// about 69 days before kNow.
constexpr int kConversations = 100000;
constexpr int kUnsorted = 500;
constexpr double kNow = 1796029200;

// Stands in for the agent program: every question gets an empty JSON array at once, so no process
// is started through it and no model's time enters the figures.
class NoProgram final : public SortProgram {
 public:
  std::string ask(const std::string&, AgentClient, const std::optional<std::string>&) override {
    return "[]";
  }
  std::shared_ptr<ChildProcess> startSignIn(AgentClient) override { return nullptr; }
};

// Starts no drafts and reports none running, so drafting adds no work of its own to a tick.
class NoDrafting final : public RoutineDrafting {
 public:
  std::string startRoutineDrafts(const std::vector<std::string>&, AgentClient) override {
    return {};
  }
  bool routineDraftsRunning() override { return false; }
};

// Member order matters: the queue is built from the clock, so the clock must be declared before
// it.
struct World {
  std::filesystem::path dir;
  FixedClock clock{dateFromSeconds(kNow)};
  ManualMainQueue queue{clock};
  std::unique_ptr<NorlStore> store;
  ProviderRegistry registry;
  std::unique_ptr<Workspace> workspace;

  explicit World(int unsorted) {
    std::string templ = (std::filesystem::temp_directory_path() / "norl-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside templ itself, so the string holds the real directory name
    // only after this call.
    if (!::mkdtemp(templ.data())) std::abort();
    dir = templ;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    store = std::make_unique<NorlStore>((dir / "norl.sqlite").string(), queue);
    workspace = std::make_unique<Workspace>(*store, registry, clock);
    store->save(Account("acc", AccountKind::google, "me@example.com", "Work", AccountColor::work,
                        AccountStatus::ok, dateFromSeconds(kNow - 1e6)));
    store->updateSettings([](AppSettings& s) {
      RoutineSettings r;
      r.enabled = true;
      s.routine = r;
    });
    const ConversationState states[] = {ConversationState::needsYou, ConversationState::waiting,
                                        ConversationState::fyi, ConversationState::done};
    std::vector<Conversation> batch;
    // State and actor move in step: even i is set by the user (needsYou or fyi), odd i by the
    // routine (waiting or done). For example, i = 7 is done, set by the routine, and therefore
    // archived.
    for (int i = 0; i < kConversations; ++i) {
      Conversation c("c" + std::to_string(i), "acc", "t" + std::to_string(i),
                     "Subject number " + std::to_string(i),
                     {Person("Sender", "s" + std::to_string(i % 977) + "@example.com")},
                     "A snippet of the newest message", dateFromSeconds(kNow - 60.0 * i), false,
                     states[i % 4], i % 2 ? Actor::routine(AgentClient::claudeCode) : Actor::user(),
                     {"Inbox"}, false, 2, i % 5 == 0);
      c.archived = c.state == ConversationState::done;
      // The routine sorted everything it may sort, and tried to draft where it should.
      if (i >= unsorted) c.sortedAt = c.lastMessageAt;
      // Set on every conversation, the unsorted ones too. With unsorted = 500, c0 to c499, the
      // newest, lack only sortedAt.
      c.draftTriedAt = c.lastMessageAt;
      batch.push_back(std::move(c));
      if (batch.size() == 5000) {
        store->saveAll(batch);
        batch.clear();
      }
    }
    // Saves what is left below a full batch. 100,000 divides evenly by 5,000, so the batch is
    // empty here unless kConversations changes.
    store->saveAll(batch);
  }
  ~World() {
    // The workspace holds a reference to the store, so it goes first, and both go before their
    // directory is deleted. The error_code form keeps a failed removal from throwing out of the
    // destructor.
    workspace.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Sorts the caller's samples in place and needs at least one. With 200 samples it picks indexes
// 100 and 198; with fewer than 101, p99 is simply the slowest call.
void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

void BM_CandidateSelection(benchmark::State& state) {
  World world(kUnsorted);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Both the store's query and the choice among its rows are timed. The clock is read before
    // push_back runs, so growing the vector stays out of the sample.
    auto found = RoutineSorting::toSort(world.store->unsortedConversations(), std::nullopt,
                                        world.clock.now());
    benchmark::DoNotOptimize(found);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_CandidateSelection)->Unit(benchmark::kMillisecond);

void BM_QuietTick(benchmark::State& state) {
  // Zero gives every conversation a sortedAt equal to its newest message, so nothing waits to be
  // sorted.
  World world(0);
  CLILocator locator(world.dir, "/bin/false");
  auto drafting = std::make_shared<NoDrafting>();
  Routine::Options options;
  // The routine gets plain pointers to this clock and to the locator; both are declared before it
  // and so outlive it.
  options.clock = &world.clock;
  auto routine =
      Routine::make(*world.workspace, std::make_shared<NoProgram>(), &locator, drafting, options);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto step = routine->runOnce(false);
    benchmark::DoNotOptimize(step);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
}
// The benchmark's own time is shown in microseconds, while the p50 and p99 counters stay in
// milliseconds.
BENCHMARK(BM_QuietTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norl
