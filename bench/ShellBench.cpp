// The shell's speed and memory: all 22 snapshot scenes (aim: under 10 s), a demo launch from
// start-up to the main window's first frame (aim: under 1.5 s), and the process's memory with
// Today drawn over a 100k-conversation store (aim: under 300 MB).
#include <benchmark/benchmark.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LargeMailbox.h"
#include "agents/server/AgentSecrets.h"
#include "app/design/DesignSystem.h"
#include "app/design/DesignTokens.h"
#include "app/shell/Bootstrap.h"
#include "app/shell/NorlApp.h"
#include "app/shell/ShellViews.h"
#include "app/shell/SnapshotRenderer.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"

// Times the whole application rather than one page: rendering the snapshot scenes, starting the
// demo and drawing Today over a large store. main() first sets up the display, the rendering
// backend and the data folder, because Qt reads these settings from the process environment, and
// then runs the registered benchmarks. The demo start waits for a real frame in a nested event
// loop, while the memory benchmark draws with grabWindow and reads the process's size right after
// it.
Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl {
namespace {

// The second field of statm is the resident size in pages, so it is multiplied by the page size:
// 50,000 pages of 4,096 bytes give 204.8, in units of a million bytes. If the file can't be read,
// the count stays 0 and so does the result.
double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_RenderAllSnapshots(benchmark::State& state) {
  QTemporaryDir dir;
  SnapshotRenderer::Options options;
  options.print = [](const std::string&) {};
  for (auto _ : state) {
    const int status = SnapshotRenderer::run(dir.path(), options);
    if (status != 0) state.SkipWithError("a scene failed");
  }
  state.counters["scenes"] = static_cast<double>(SnapshotRenderer::scenes().size());
}
BENCHMARK(BM_RenderAllSnapshots)->Unit(benchmark::kSecond)->Iterations(2);

// A demo launch: sample store, services, the main window, until its first frame is drawn.
void BM_DemoStartToFirstFrame(benchmark::State& state) {
  QTemporaryDir temp;
  for (auto _ : state) {
    Bootstrap::Options options;
    options.switches.demo = true;
    options.startAgentServer = false;  // the port stays free between rounds
    options.temporaryRoot = temp.path().toStdString();
    options.wiring.agentSecrets = std::make_shared<MemoryAgentSecrets>();
    options.wiring.probePrograms = false;
    auto boot = std::make_unique<Bootstrap>(options);
    auto app = std::make_unique<NorlApp>(boot->env(), true);
    app->showMain();
    auto* window = qobject_cast<QQuickWindow*>(app->mainWindow());
    if (!window) {
      state.SkipWithError("no main window");
      break;
    }
    QEventLoop loop;
    // The loop is the receiver, so the connection ends with it at the close of each round. The
    // timer below bounds the wait to 10 seconds if no frame arrives.
    QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    state.PauseTiming();
    // The app works on the environment that boot owns, so it goes first. Both are taken down with
    // the timer paused, which keeps shutdown out of the start-up time.
    app.reset();
    boot.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DemoStartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

// Today over 100k conversations, drawn once in a window: the whole process's resident memory.
void BM_TodayMemoryAt100k(benchmark::State& state) {
  QTemporaryDir dir;
  // One fixed clock serves the queue, the generated mailbox and the environment, so the data's
  // dates and the environment's idea of now agree in every run.
  FixedClock clock{dateFromSeconds(1'780'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{(dir.path() + QStringLiteral("/bench.sqlite")).toStdString(), queue};
  ProviderRegistry registry;
  bench::fillLargeMailbox(store, clock, 100'000);
  store.updateSettings([](AppSettings& s) { s.onboardingDone = true; });
  QQmlEngine engine;
  DesignSystem::install(engine);
  for (auto _ : state) {
    AppEnvironment::Options options;
    options.clock = &clock;
    options.layout = std::make_shared<QSettings>(dir.path() + QStringLiteral("/layout.ini"),
                                                 QSettings::IniFormat);
    // Declared before the window and the view, so that it outlives both.
    AppEnvironment env(store, registry, options);
    env.go(Place::today);
    QQuickWindow window;
    window.resize(1240, 780);
    std::unique_ptr<QQuickItem> view(ShellViews::create(engine, ShellViews::Kind::root, env));
    if (!view) {
      state.SkipWithError("no root view");
      break;
    }
    view->setParentItem(window.contentItem());
    view->setSize(QSizeF(1240, 780));
    benchmark::DoNotOptimize(window.grabWindow());
    // Read while the environment, window and view are still alive, so their memory counts.
    // Whatever earlier benchmarks in the same run still hold counts too.
    state.counters["residentMB"] = residentMegabytes();
    state.counters["conversationsLoaded"] = static_cast<double>(env.conversations().size());
  }
}
BENCHMARK(BM_TodayMemoryAt100k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace norl

int main(int argc, char** argv) {
  // These variables must be set before the application object exists, since Qt picks its platform
  // plugin while constructing it. The last argument, 1, replaces a value already set in the shell.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  QTemporaryDir data;  // the owner's folders stay out of it
  setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
  // Qt WebEngine requires this call before the application object is created.
  QtWebEngineQuick::initialize();
  // Qt removes the arguments it recognises from argc and argv, and the benchmark library then
  // reads its own flags from the rest.
  QApplication app(argc, argv);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
