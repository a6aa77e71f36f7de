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

#include "app/state/AppEnvironment.h"
#include "app/state/MailRowsModel.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {

constexpr int kConversations = 100'000;

struct World {
  QTemporaryDir dir;
  FixedClock clock{dateFromSeconds(1'780'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{(dir.path() + QStringLiteral("/bench.sqlite")).toStdString(), queue};
  ProviderRegistry registry;
  std::unique_ptr<AppEnvironment> env;

  World() {
    for (int a = 0; a < 3; ++a)
      store.save(Account("acc" + std::to_string(a), AccountKind::google,
                         "owner" + std::to_string(a) + "@example.com", "A", AccountColor::work,
                         AccountStatus::ok, addSeconds(clock.now(), -1e7 + a)));
    const ConversationState states[] = {ConversationState::needsYou, ConversationState::waiting,
                                        ConversationState::fyi, ConversationState::done};
    std::vector<Conversation> batch;
    for (int i = 0; i < kConversations; ++i) {
      const std::string id = "c" + std::to_string(i);
      Conversation c(id, "acc" + std::to_string(i % 3), "t" + id, "Quarterly numbers " + id,
                     {Person("Person " + std::to_string(i % 997),
                             "p" + std::to_string(i % 997) + "@example.net"),
                      Person("Owner", "owner0@example.com")},
                     "Hi Sam, here are the numbers for the quarter",
                     addSeconds(clock.now(), -60.0 * i), i % 5 == 0, states[i % 4], Actor::user(),
                     {}, i % 7 == 0, 3, i % 2 == 0);
      if (c.state == ConversationState::waiting) c.waitingSince = addSeconds(clock.now(), -86400);
      if (i % 11 == 0) c.actionLabel = "Reply about the deck";
      c.archived = c.state == ConversationState::done && i % 8 != 0;
      batch.push_back(std::move(c));
      if (batch.size() == 5000) {
        store.saveAll(batch);
        batch.clear();
      }
    }
    AppEnvironment::Options options;
    options.clock = &clock;
    options.layout = std::make_shared<QSettings>(dir.path() + QStringLiteral("/layout.ini"),
                                                 QSettings::IniFormat);
    env = std::make_unique<AppEnvironment>(store, registry, options);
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

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
