// The Calendar place with a busy week: 300 timed events read from the store, laid out in lanes
// and drawn as the week grid's first frame (aim: under 20 ms), and one clock tick with that week
// on screen, the now line moved and the frame drawn again (aim: under 2 ms of GUI-thread time).
//
// The first frame is timed as the owner meets it: the main window is open (made and shown once,
// as the application shows its own at start, so its backing store is there), and the place is
// made in it and drawn into that backing store. It includes making the view (which reads and lays
// out the week), laying it out at its size and drawing the frame; not making a window, and not
// copying the frame out of it (NORL_BENCH_PNG=FILE keeps a copy, untimed).
#include <benchmark/benchmark.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/design/DesignSystem.h"
#include "app/state/calendar/CalendarRules.h"
#include "app/state/calendar/CalendarScreen.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"

Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl {
namespace {

struct World;
World& world();

constexpr int kEvents = 300;

struct World {
  QTemporaryDir dir;
  // A Wednesday in the middle of the week shown.
  FixedClock clock{dateFromSeconds(1'796'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{(dir.path() + QStringLiteral("/bench.sqlite")).toStdString(), queue};
  ProviderRegistry registry;
  std::unique_ptr<AppEnvironment> env;
  QQmlEngine engine;
  std::unique_ptr<QQmlComponent> view;

  World() {
    store.save(Account("acc", AccountKind::google, "owner@example.com", "Work", AccountColor::work,
                       AccountStatus::ok, addSeconds(clock.now(), -1e7)));
    for (int c = 0; c < 3; ++c)
      store.save(CalendarInfo("cal" + std::to_string(c), "acc", "p" + std::to_string(c),
                              "Calendar " + std::to_string(c), kAllAccountColors[c], true,
                              CalendarSource::google));
    const auto calendar = systemCalendar();
    const Date monday = weekStart(clock.now(), *calendar);
    std::vector<Event> events;
    for (int i = 0; i < kEvents; ++i) {
      // Seven days, busy hours from 8:00, overlapping in runs of three to five.
      const double start = 86400.0 * (i % 7) + 8 * 3600 + 900.0 * ((i / 7) % 40);
      const double length = 1800.0 + 900.0 * (i % 5);
      Event e("ev" + std::to_string(i), "cal" + std::to_string(i % 3), "",
              "Meeting " + std::to_string(i), addSeconds(monday, start),
              addSeconds(monday, start + length), false, {}, std::nullopt, i % 17 == 0);
      events.push_back(std::move(e));
    }
    store.saveAll(events);
    AppEnvironment::Options options;
    options.clock = &clock;
    options.layout = std::make_shared<QSettings>(dir.path() + QStringLiteral("/layout.ini"),
                                                 QSettings::IniFormat);
    env = std::make_unique<AppEnvironment>(store, registry, options);
    env->ui()->setCalendarAnchor(clock.now());
    DesignSystem::install(engine);
    view = std::make_unique<QQmlComponent>(&engine);
    view->setData("import Norl\nCalendarView {}", QUrl());
  }

  // The main window, made and shown once: the place is drawn into its backing store.
  std::unique_ptr<QQuickWindow> window;

  // Where the first frame's time goes: making the view (create); laying it out at the window's
  // size and drawing it into the window (draw).
  struct Split {
    double create = 0, draw = 0;
    int n = 0;
  } split;

  // The window of the main window's size, shown with nothing in it yet.
  QQuickWindow& mainWindow() {
    if (!window) {
      // The window draws as soon as the scene changed, not after the platform's idle wait for
      // more events, which is no work of the frame.
      qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
      window = std::make_unique<QQuickWindow>();
      window->resize(1240, 780);
      window->show();
      drawn();
      // Gone before the application, whose end the static world outlives.
      qAddPostRoutine([] { world().window.reset(); });
    }
    return *window;
  }

  // Runs the main loop until the window has drawn a frame.
  void drawn() {
    bool swapped = false;
    const auto connection =
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&] { swapped = true; });
    const auto done = qScopeGuard([&] { QObject::disconnect(connection); });
    window->update();
    while (!swapped) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }

  // The Calendar place made in the main window and drawn once, as the place's loader makes it.
  QQuickItem* show() {
    using Clock = std::chrono::steady_clock;
    QQuickWindow& into = mainWindow();
    const auto t0 = Clock::now();
    auto* item = qobject_cast<QQuickItem*>(view->createWithInitialProperties(
        {{QStringLiteral("env"), QVariant::fromValue(env.get())}}));
    const auto t1 = Clock::now();
    item->setParentItem(into.contentItem());
    item->setSize(QSizeF(1240, 780));
    drawn();
    const auto t2 = Clock::now();
    // NORL_BENCH_PNG=FILE keeps the frame, to compare the drawing of two builds.
    if (const char* out = getenv("NORL_BENCH_PNG")) into.grabWindow().save(QString::fromUtf8(out));
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    split.create += ms(t1 - t0);
    split.draw += ms(t2 - t1);
    ++split.n;
    return item;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ReadAndLayoutWeek(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    CalendarScreen screen;
    screen.setEnv(w.env.get());
    benchmark::DoNotOptimize(screen.blocks()->rowCount());
  }
  state.counters["events"] = kEvents;
}
BENCHMARK(BM_ReadAndLayoutWeek)->Unit(benchmark::kMillisecond);

void BM_WeekGridFirstFrame(benchmark::State& state) {
  World& w = world();
  // The QML compiled once, as in the program.
  delete w.show();
  w.split = {};
  for (auto _ : state) {
    QQuickItem* item = w.show();
    state.PauseTiming();
    // The place goes as the loader drops it when another place shows.
    delete item;
    state.ResumeTiming();
  }
  state.counters["create_ms"] = w.split.create / w.split.n;
  state.counters["draw_ms"] = w.split.draw / w.split.n;
}
BENCHMARK(BM_WeekGridFirstFrame)->Unit(benchmark::kMillisecond);

void BM_ClockTickWithWeekShown(benchmark::State& state) {
  World& w = world();
  QQuickItem* item = w.show();
  for (auto _ : state) {
    w.clock.advance(1);
    w.env->tick();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(w.window->grabWindow());
  }
  delete item;
}
BENCHMARK(BM_ClockTickWithWeekShown)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norl
