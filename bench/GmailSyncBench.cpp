// First sync of a Gmail account from the local fake Gmail service with the quota throttle off:
// listing, one headers-only fetch per thread, mapping and the conversation writer into a SQLite
// file. Shows that the client is not what limits a first sync (the quota is: 3000 units a
// minute allow 75 thread fetches a minute).
//
// Counters: threads/s, and peak_MB, the process's peak resident memory (the fake service's
// mailbox lives in the same process). Run over a SQLite file (fetched threads written in
// batches, as in use) and over an in-memory database, which leaves the client, the mapping and
// the writer's work without the disk's.
//
//   NORL_GMAIL_THREADS   threads in the mailbox (default 10000)

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/support/FakeGmail.h"

using namespace norl;
using namespace norl::google;
namespace fs = std::filesystem;

namespace {

int threadCount() {
  const char* v = std::getenv("NORL_GMAIL_THREADS");
  return v ? std::max(1, std::atoi(v)) : 10000;
}

// Every thread is among the sent threads of the last 30 days, so a full sync lists them all.
void fill(testing::FakeGmail& gmail, int threads) {
  for (int i = 0; i < threads; ++i) {
    const std::string t = "t" + std::to_string(i);
    const int64_t at = 1'790'000'000'000 + int64_t{i} * 60'000;
    gmail.add(testing::FakeGmail::thread(
        t, {testing::FakeGmail::message(t + "a", t, {"INBOX", "UNREAD"},
                                        "Ana Ruiz <ana" + std::to_string(i % 97) + "@example.com>",
                                        "Plans for week " + std::to_string(i), at),
            testing::FakeGmail::message(t + "b", t, {"SENT"}, "me@example.org",
                                        "Re: Plans for week " + std::to_string(i), at + 1000)}));
  }
}

void BM_GmailFirstSync(benchmark::State& state) {
  const bool onDisk = state.range(0) != 0;
  const int threads = threadCount();
  testing::FakeGmail gmail(nullptr);
  fill(gmail, threads);
  const fs::path dir = fs::temp_directory_path() / ("norl-gmail-bench-" + std::to_string(getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    FixedClock clock(dateFromSeconds(1'800'000'000));
    ManualMainQueue queue(clock);
    {
      NorlStore store(onDisk ? (dir / "norl.sqlite").string() : std::string(":memory:"), queue);
      store.save(Account("acct", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                         AccountStatus::ok, clock.now()));
      GmailProvider provider("acct",
                             std::make_shared<const GoogleAPI>(
                                 std::make_shared<HttpSession>(),
                                 std::make_shared<StaticAccessToken>("tok"), nullptr, Log::mail),
                             gmail.base(), clock);
      state.ResumeTiming();
      provider.sync(store, true, {});
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["threads/s"] =
      benchmark::Counter(static_cast<double>(threads) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_GmailFirstSync)
    ->ArgName("file")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
