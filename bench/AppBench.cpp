// Reloading conversations on the GUI thread: the 4000 most recent of a 100k-conversation store
// decoded, filtered and turned into Mail and Today rows with their chips. Aim: under 50 ms.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LargeMailbox.h"
#include "app/state/mail/MailRowsModel.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "support/AppWorld.h"

namespace norl {
namespace {

constexpr int kConversations = 100'000;

struct World : bench::AppWorld {

  World() {
    bench::fillLargeMailbox(store, clock, kConversations);
    openEnvironment();
  }
};

void BM_ReloadConversationsAndMailRows(benchmark::State& state) {
  static World world;
  const std::set<std::string> kinds{"conversation"};
  for (auto _ : state) {
    world.env->reload(kinds);
    benchmark::DoNotOptimize(world.env->mailRowsModel()->count());
  }
  state.counters["loaded"] = static_cast<double>(world.env->conversations().size());
  state.counters["mailRows"] = world.env->mailRowsModel()->count();
}
BENCHMARK(BM_ReloadConversationsAndMailRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norl
