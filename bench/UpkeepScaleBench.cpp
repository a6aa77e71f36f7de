// The store's upkeep at a million conversations: what the snooze pass reads (before: every
// conversation, decoded; now: the index of those that can wake), what that index costs a write
// and the first opening of a store from before it, and the removal of a search index a rebuilt
// one replaced (one drop before; now a step at a time, with a quit during it).
//
//   NORL_BENCH_DIR             where the store is kept between runs (it takes minutes to make)
//   NORL_UPKEEP_CONVERSATIONS  conversations of the store (default 1000000)
//
// Counters: ms (a pass, a batch of writes, an opening, a drop), quit_ms, steps, step_p99_ms.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"
#include "core/store/Waking.h"
#include "core/store/search/Tokenizer.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"
#include "core/util/MainQueue.h"

namespace fs = std::filesystem;
using namespace norl;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kMade = "bench:upkeep-made";
constexpr double kStart = 1.6e9;
constexpr double kDaySeconds = 86400;
// Three days' wait (the default) has run out for the oldest thousand conversations only.
constexpr double kNow = kStart + 3 * kDaySeconds + 1000 * 30;

size_t conversations() {
  const char* v = std::getenv("NORL_UPKEEP_CONVERSATIONS");
  return v && *v ? std::strtoul(v, nullptr, 10) : 1000000;
}

fs::path benchDir() {
  fs::path d = fs::temp_directory_path() / "norl-upkeep-bench";
  if (const char* e = std::getenv("NORL_BENCH_DIR"); e && *e) d = fs::path(e) / "upkeep";
  fs::create_directories(d);
  return d;
}

fs::path storeFile() {
  return benchDir() / ("upkeep-" + std::to_string(conversations()) + ".sqlite");
}

double msSince(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A quarter of the conversations wait for an answer, one in a thousand is snoozed (half of those
// past their end), one in seven is archived.
Conversation made(size_t i) {
  static const char* words[] = {"budget", "review", "meeting", "invoice", "plan",   "draft",
                                "notes",  "launch", "offer",   "travel",  "report", "call"};
  std::mt19937_64 rng(i);
  std::string subject;
  for (int w = 0; w < 6; ++w) subject += std::string(w ? " " : "") + words[rng() % 12];
  const size_t sender = (i * 2654435761U) % 1000;
  const Date date = dateFromSeconds(kStart + static_cast<double>(i) * 30.0);
  const ConversationState states[] = {ConversationState::needsYou, ConversationState::waiting,
                                      ConversationState::fyi, ConversationState::done};
  Conversation c("c" + std::to_string(i), "acct", "t" + std::to_string(i), subject,
                 {Person("Sender " + std::to_string(sender),
                         "sender" + std::to_string(sender) + "@example.test"),
                  Person("Owner", "owner@example.org")},
                 std::string(160, 'x'), date, i % 3 == 0, states[i % 4], Actor::rule("Norl"), {},
                 i % 10 == 0, 1, false);
  if (c.state == ConversationState::waiting) c.waitingSince = date;
  if (i % 1000 == 7) c.snoozedUntil = dateFromSeconds(i % 2000 == 7 ? kNow - 60 : kNow + 86400);
  c.archived = i % 7 == 0;
  return c;
}

struct Store {
  FixedClock clock{dateFromSeconds(kNow)};
  ManualMainQueue queue{clock};
};

void makeStore() {
  Store s;
  NorlStore store(storeFile().string(), s.queue);
  if (store.value(kMade) == std::optional<std::string>("1")) return;
  store.eraseAll();
  constexpr size_t kBatch = 5000;
  for (size_t at = 0; at < conversations(); at += kBatch) {
    std::vector<Conversation> batch;
    for (size_t i = at; i < std::min(conversations(), at + kBatch); ++i) batch.push_back(made(i));
    store.saveAll(batch);
    if (at % 100000 == 0) std::fprintf(stderr, "made %zu of %zu\n", at, conversations());
  }
  store.setValue("1", kMade);
}

void raw(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  store_detail::addTokenizer(db);
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), error ? error : "?");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Arg 0: the pass as it was, every conversation read and decoded (once for the snoozes, once for
// the waits); arg 1: the conversations that can wake, through their index.
void BM_SnoozePassReads(benchmark::State& state) {
  makeStore();
  Store s;
  NorlStore store(storeFile().string(), s.queue);
  const Date now = dateFromSeconds(kNow);
  std::vector<double> ms;
  size_t due = 0;
  for (auto _ : state) {
    const auto t = Steady::now();
    due = 0;
    if (state.range(0) == 0) {
      for (int pass = 0; pass < 2; ++pass)
        store.eachNewestData(Conversation::kind, -1, [&](std::string_view data) {
          const std::optional<Conversation> c = tryDecodeJson<Conversation>(data);
          if (c && pass == 0 && c->snoozedUntil && *c->snoozedUntil <= now) ++due;
          if (c && pass == 1 && c->state == ConversationState::waiting && c->waitingSince &&
              !c->archived && !c->trashed && !c->snoozedUntil &&
              toSeconds(*c->waitingSince) + 3 * kDaySeconds <= kNow)
            ++due;
          return true;
        });
    } else {
      due += store.conversationsToWake(NorlStore::Wake::snooze, now).size();
      due += store
                 .conversationsToWake(NorlStore::Wake::wait,
                                      dateFromSeconds(kNow - 3 * kDaySeconds + 1))
                 .size();
      benchmark::DoNotOptimize(store.nextWake(NorlStore::Wake::snooze, now));
    }
    ms.push_back(msSince(t));
  }
  state.counters["ms"] = percentile(ms, 0.5);
  state.counters["due"] = static_cast<double>(due);
}
BENCHMARK(BM_SnoozePassReads)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnoozePassReads)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// The same 2,000 conversations written again and again (their read state changed, their search
// text not), one transaction a batch, after three untimed batches; arg 0 without the index, 1
// with it (run in turns).
void BM_WakeIndexWrites(benchmark::State& state) {
  makeStore();
  Store s;
  NorlStore store(storeFile().string(), s.queue);
  const bool indexed = state.range(0) == 1;
  raw(storeFile(), indexed ? store_detail::kWakeIndex : "DROP INDEX IF EXISTS docs_waking;");
  std::vector<Conversation> batch;
  for (size_t i = 0; i < 2000; ++i) batch.push_back(made(i * 397 % conversations()));
  std::vector<double> ms;
  size_t round = 0;
  const auto write = [&] {
    for (Conversation& c : batch) c.unread = round % 2 == 0;
    ++round;
    const auto t = Steady::now();
    store.saveAll(batch);
    return msSince(t);
  };
  for (int warm = 0; warm < 3; ++warm) write();
  for (auto _ : state) ms.push_back(write());
  if (!indexed) raw(storeFile(), store_detail::kWakeIndex);
  state.counters["ms"] = percentile(ms, 0.5);
}
BENCHMARK(BM_WakeIndexWrites)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// The first opening of a store from before the index (it is made then), against an opening.
void BM_WakeIndexMade(benchmark::State& state) {
  makeStore();
  for (auto _ : state) {
    if (state.range(0) == 1) raw(storeFile(), "DROP INDEX IF EXISTS docs_waking;");
    Store s;
    const auto t = Steady::now();
    NorlStore store(storeFile().string(), s.queue);
    state.counters["ms"] = msSince(t);
  }
}
BENCHMARK(BM_WakeIndexMade)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A copy of the store whose search index was just replaced: put aside, an empty one in its place.
fs::path replacedCopy() {
  const fs::path copy = benchDir() / "replaced.sqlite";
  for (const char* end : {"", "-wal", "-shm"}) fs::remove(copy.string() + end);
  raw(storeFile(), "PRAGMA wal_checkpoint(TRUNCATE);");
  fs::copy_file(storeFile(), copy);
  raw(copy,
      "ALTER TABLE search RENAME TO search_old; CREATE VIRTUAL TABLE search USING fts5(text, "
      "content='', prefix='2 3', tokenize='norl');");
  return copy;
}

// Arg 0: the old index dropped in one statement (as before); arg 1: removed a step at a time by
// the store, with a quit after 50 steps and the rest at the next opening.
void BM_ReplacedIndexRemoval(benchmark::State& state) {
  makeStore();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path copy = replacedCopy();
    state.ResumeTiming();
    if (state.range(0) == 0) {
      const auto t = Steady::now();
      raw(copy, "DROP TABLE search_old;");
      state.counters["ms"] = msSince(t);
    } else {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<double> steps;
      auto last = Steady::now();
      bool done = false;
      NorlStore::onOldSearchIndexStep([&](std::stop_token, bool finished) {
        std::lock_guard guard(mutex);
        steps.push_back(msSince(last));
        last = Steady::now();
        done = finished;
        changed.notify_all();
      });
      const auto t = Steady::now();
      {
        Store s;
        auto store = std::make_unique<NorlStore>(copy.string(), s.queue);
        {
          std::unique_lock guard(mutex);
          changed.wait(guard, [&] { return steps.size() >= 50; });
        }
        const auto quit = Steady::now();
        store.reset();
        state.counters["quit_ms"] = msSince(quit);
      }
      {
        Store s;
        NorlStore store(copy.string(), s.queue);
        std::unique_lock guard(mutex);
        changed.wait(guard, [&] { return done; });
      }
      NorlStore::onOldSearchIndexStep(nullptr);
      state.counters["ms"] = msSince(t);
      state.counters["steps"] = static_cast<double>(steps.size());
      steps.erase(steps.begin());
      state.counters["step_p99_ms"] = percentile(steps, 0.99);
    }
    state.PauseTiming();
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(copy.string() + end);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReplacedIndexRemoval)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Searches that reach their budget (20 ms) or are stopped 30 ms in (as a quit stops them) over
// the store, whose twelve subject words each stand in half the conversations: how long past the
// budget, and past the stop, each kind of query runs (the longest of 10 runs of each). Arg 1:
// cold, the store's pages dropped from the system's cache before each run and the store opened
// again.
void dropCached(const fs::path& file) {
  for (const char* end : {"", "-wal"}) {
    const int fd = ::open((file.string() + end).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void BM_SearchPastBudgetAndStop(benchmark::State& state) {
  makeStore();
  static const char* queries[] = {"budget", "budget review", "budget-review-meeting", "b",
                                  "bu",     "sender5",       "budget notes x",        "re"};
  const char* query = queries[state.range(0)];
  const bool cold = state.range(1) == 1;
  constexpr auto kBudget = std::chrono::milliseconds(20);
  Store s;
  std::unique_ptr<NorlStore> store;
  const auto open = [&] {
    store.reset();
    if (cold) dropCached(storeFile());
    store = std::make_unique<NorlStore>(storeFile().string(), s.queue);
    store->setSearchBudget({kBudget});
  };
  std::vector<double> answered;
  std::vector<double> afterStop;
  int partials = 0;
  for (auto _ : state) {
    for (int run = 0; run < 10; ++run) {
      if (!store || cold) open();
      bool partial = false;
      auto t = Steady::now();
      benchmark::DoNotOptimize(store->searchRowsByKind({Conversation::kind}, query, 50, {},
                                                       NorlStore::WordEnds::open, &partial));
      answered.push_back(msSince(t));
      partials += partial ? 1 : 0;
      if (cold) open();
      std::stop_source stop;
      std::thread search([&] {
        benchmark::DoNotOptimize(
            store->searchRowsByKind({Conversation::kind}, query, 50, stop.get_token()));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      t = Steady::now();
      stop.request_stop();
      search.join();
      afterStop.push_back(msSince(t));
    }
  }
  state.SetLabel(std::string(query) + (cold ? " (cold)" : ""));
  state.counters["p50_ms"] = percentile(answered, 0.5);
  state.counters["max_ms"] = percentile(answered, 1.0);
  state.counters["partial"] = partials;
  state.counters["stop_max_ms"] = percentile(afterStop, 1.0);
}
BENCHMARK(BM_SearchPastBudgetAndStop)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
