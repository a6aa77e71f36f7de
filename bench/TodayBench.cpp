// The Today screen on the GUI thread. A clock tick with 4000 conversations loaded and 200 events
// that day: everything the screen redraws from the present (greeting, date line, next meeting,
// agenda, all-clear, agent line, the visible rows' times); the events come from the day's cache.
// Aim: under 4 ms. A command-bar keystroke on a 100k-conversation store: the typed text through
// the token rule, the search and the rows as drawn. Aim: under 30 ms.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LargeMailbox.h"
#include "app/state/calendar/CalendarDays.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shell/CommandBarState.h"
#include "app/state/today/TodayState.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "support/AppWorld.h"

namespace norl {
namespace {

struct World : bench::AppWorld {

  World(int conversations, int events) {
    bench::fillLargeMailbox(store, clock, conversations);
    CalendarInfo calendar;
    calendar.id = "cal";
    calendar.accountId = "acc0";
    calendar.name = "Work";
    store.save(calendar);
    const Date day = startOfDay(clock.now());
    for (int i = 0; i < events; ++i) {
      Event e;
      e.id = "e" + std::to_string(i);
      e.calendarId = "cal";
      e.title = "Meeting " + std::to_string(i);
      e.start = addSeconds(day, 420.0 * i);
      e.end = addSeconds(e.start, 1800);
      store.save(e);
    }
    openEnvironment();
  }
};

void BM_TodayClockTick(benchmark::State& state) {
  static World world(4000, 200);
  TodayState today;
  today.setEnv(world.env.get());
  (void)today.events();  // the day's one read
  for (auto _ : state) {
    world.clock.advance(1);
    world.env->tick();
    benchmark::DoNotOptimize(today.greeting());
    benchmark::DoNotOptimize(today.dateLine());
    benchmark::DoNotOptimize(today.nextEvent());
    benchmark::DoNotOptimize(today.agenda());
    benchmark::DoNotOptimize(today.allClearSentence());
    benchmark::DoNotOptimize(today.agentLineText());
    const auto rows = today.rows();
    for (const auto& row : rows)
      benchmark::DoNotOptimize(today.rowTime(row.toMap().value("date").toDateTime(), {}));
  }
  state.counters["rows"] = today.rowCount();
  state.counters["events"] = static_cast<double>(today.events().size());
}
BENCHMARK(BM_TodayClockTick)->Unit(benchmark::kMillisecond);

void BM_CommandBarKeystroke(benchmark::State& state) {
  static World world(100'000, 0);
  CommandBarState bar;
  bar.setEnv(world.env.get());
  world.env->openCommandBar();
  bool longer = false;
  for (auto _ : state) {
    // Each keystroke changes the query, so nothing is served from the bar's cache.
    longer = !longer;
    bar.edit(longer ? QStringLiteral("numbers quar") : QStringLiteral("numbers qua"));
    benchmark::DoNotOptimize(bar.entries());
  }
  state.counters["rows"] = static_cast<double>(bar.entries().size());
}
BENCHMARK(BM_CommandBarKeystroke)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norl
