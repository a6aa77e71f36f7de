// The owner's changes that waited while Gmail could not be reached, sent in one pass: the quota
// units the pass spends and the time Gmail's quota makes it take, against the tests' local fake
// Gmail service.
//
// The owner makes one change to each of 200 conversations while the connection is refused, then
// one replay pass sends them all. Each request's units are those the client charges (the Gmail
// API's cost of the method); the pass's seconds are those its charges take through the account's
// throttle at 3,000 units a minute, computed on a clock of its own (no wait is slept), beside the
// pass's wall time.
//
// Arguments: 0 archives every conversation; 1 mixes the owner's changes: archives, marks read,
// labels and moves whole threads to the bin, a quarter each.
//
// Counters: units, requests, quota_s (seconds the quota alone takes for the pass), sent (changes
// the server took; 200 when all went).
//
//   NORL_GMAIL_CHANGES   conversations changed (default 200)

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/support/FakeGmail.h"

using namespace norl;
using namespace norl::google;

namespace {

int changeCount() {
  const char* v = std::getenv("NORL_GMAIL_CHANGES");
  return v ? std::max(1, std::atoi(v)) : 200;
}

ConversationPatch patchFor(int kind) {
  ConversationPatch p;
  switch (kind) {
    case 0:
      p.archived = true;
      break;
    case 1:
      p.read = true;
      break;
    case 2:
      p.addLabels = {"Clients"};
      break;
    default:
      p.trashed = true;
  }
  return p;
}

// The seconds the charges take through Gmail's budget of 3,000 units a minute, in order.
double quotaSeconds(const std::vector<testing::FakeGmail::Call>& calls) {
  FixedClock clock(dateFromSeconds(0));
  QuotaThrottle gmail(3000, 60, clock,
                      [&](double seconds, std::stop_token) { clock.advance(seconds); });
  for (const auto& call : calls)
    if (call.units > 0) gmail.acquire(call.units);
  return toSeconds(clock.now());
}

void BM_GmailWaitingChanges(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const int count = changeCount();
  double units = 0, requests = 0, quota = 0, sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FixedClock clock(dateFromSeconds(1'800'000'000));
    ManualMainQueue queue(clock);
    NorlStore store(":memory:", queue);
    store.save(Account("acct", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                       AccountStatus::ok, clock.now()));
    // Counts every charge (nothing leaves its window: its clock stands still).
    const FixedClock still(clock.now());
    auto counting =
        std::make_shared<QuotaThrottle>(1'000'000'000, 60, still, [](double, std::stop_token) {});
    testing::FakeGmail gmail(counting);
    for (int i = 0; i < count; ++i) {
      const std::string t = "t" + std::to_string(i);
      const int64_t at = 1'790'000'000'000 + int64_t{i} * 60'000;
      gmail.add(testing::FakeGmail::thread(
          t, {testing::FakeGmail::message(t + "a", t, {"INBOX", "UNREAD"},
                                          "ana" + std::to_string(i) + "@example.com",
                                          "Plans " + std::to_string(i), at),
              testing::FakeGmail::message(t + "b", t, {"INBOX", "UNREAD"},
                                          "ana" + std::to_string(i) + "@example.com",
                                          "Re: Plans " + std::to_string(i), at + 1000)}));
    }
    GmailProvider provider(
        "acct",
        std::make_shared<const GoogleAPI>(std::make_shared<HttpSession>(),
                                          std::make_shared<StaticAccessToken>("tok"), counting,
                                          Log::mail, [](double, std::stop_token) {}),
        gmail.base(), clock);
    ProviderRegistry registry;
    registry.makeMail = [&](const Account&) {
      return std::shared_ptr<MailProvider>(&provider, [](MailProvider*) {});
    };
    provider.sync(store, true, {});
    Workspace workspace(store, registry, clock);
    std::vector<std::vector<std::string>> byKind(mixed ? 4 : 1);
    int n = 0;
    for (const auto& c : store.all<Conversation>()) byKind[mixed ? n++ % 4 : 0].push_back(c.id);
    gmail.server.refuseConnections(true);
    for (size_t kind = 0; kind < byKind.size(); ++kind)
      workspace.update(byKind[kind], patchFor(static_cast<int>(kind)), Actor::user());
    workspace.waitForServerPushes();
    gmail.server.refuseConnections(false);
    clock.advance(3600);
    gmail.clearCalls();
    const int before = counting->used();
    state.ResumeTiming();

    (void)workspace.sendPendingChanges("acct");

    state.PauseTiming();
    auto calls = gmail.calls();
    // The fake puts the units of the refused tries (charged, never received) on the first
    // request it receives: counted here by what the pass itself charged.
    const int charged = counting->used() - before;
    int logged = 0;
    for (const auto& call : calls) logged += call.units;
    if (!calls.empty()) calls.front().units -= logged - charged;
    units += charged;
    requests += static_cast<double>(calls.size());
    quota += quotaSeconds(calls);
    sent += static_cast<double>(count - static_cast<int>(store.all<PendingMailChange>().size()));
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["units"] = units / runs;
  state.counters["requests"] = requests / runs;
  state.counters["quota_s"] = quota / runs;
  state.counters["sent"] = sent / runs;
}

}  // namespace

BENCHMARK(BM_GmailWaitingChanges)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
