// The first visit to each place after launch (aim: its first frame under 100 ms), and the launch
// itself up to the main window's first frame, which must not pay for it.
//
// A first visit happens once in a process, so every run is a fresh process: this program starts
// itself again as a demo launch (sample store, the main window, drawn offscreen in software as the
// tests draw), waits `settle` ms after the first frame (the owner looks at the first place), then
// goes to the place and times it up to the place's first drawn frame: wall time, and the main
// thread's CPU. The same process then goes back and visits the place again, for the cost of a
// later visit beside it. Settings is its own window: its first showing is timed to its first frame.
// Each case runs with the views made ahead after launch, as the program does (`ahead` 1), and
// without (`ahead` 0), so one run shows both. After the visits, each run also times a reload of
// the application state, which a settings window kept hidden must not make dearer.
#include <benchmark/benchmark.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QApplication>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/server/AgentSecrets.h"
#include "app/shell/Bootstrap.h"
#include "app/shell/NorlApp.h"
#include "app/state/mail/MailBodies.h"
#include "app/state/shared/AppEnvironment.h"

Q_IMPORT_QML_PLUGIN(NorlPlugin)

extern char** environ;

namespace norl {
namespace {

// What one run measured, in ms.
struct Visit {
  double startWall = 0, startCpu = 0;  // from main() to the main window's first frame
  double firstWall = 0, firstCpu = 0;  // the first visit, up to its first frame
  double againWall = 0, againCpu = 0;  // a later visit in the same process
  double reloadCpu = 0;  // one reload of the application state, after the visits
};

// Reloads timed before the visit, each reading every kind of record and telling every view.
constexpr int kReloads = 20;

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs the event loop until `window` has drawn a frame.
void waitForFrame(QWindow* window) {
  auto* quick = qobject_cast<QQuickWindow*>(window);
  if (!quick) return;
  QEventLoop loop;
  QObject::connect(quick, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
}

// NORL_PERF_CTL=FIFO: the control fifo of `perf record --control=fifo:FIFO -D -1`, so a profile
// holds the first visit alone.
void perfControl(const char* command) {
  const char* fifo = getenv("NORL_PERF_CTL");
  if (!fifo) return;
  if (FILE* f = std::fopen(fifo, "w")) {
    std::fputs(command, f);
    std::fclose(f);
  }
}

void runEvents(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The child: one launch, one place visited twice. Prints the figures on one line.
int visitOnce(int argc, char** argv, const std::string& place, int settleMs, bool ahead) {
  const double wall0 = wallMs(), cpu0 = threadCpuMs();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  setenv("QT_QPA_UPDATE_IDLE_TIME", "0", 1);
  // A benchmark run as root has no browser sandbox helper.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  MailBodies::prepareEngine();
  QtWebEngineQuick::initialize();
  QApplication app(argc, argv);
  QTemporaryDir temp;
  Visit v;
  {
    Bootstrap::Options options;
    options.switches.demo = true;
    // Today is where every launch starts, so its first visit comes after a launch elsewhere.
    if (place == "today") options.switches.place = Place::mail;
    options.startAgentServer = false;
    options.temporaryRoot = temp.path().toStdString();
    options.wiring.agentSecrets = std::make_shared<MemoryAgentSecrets>();
    options.wiring.probePrograms = false;
    Bootstrap boot(options);
    NorlApp shell(boot.env(), true);
    shell.showMain();
    bool warmed = false;
    QObject::connect(&shell, &NorlApp::viewsWarmed, [&warmed] { warmed = true; });
    if (ahead) shell.warmUpViews();
    QWindow* main = shell.mainWindow();
    waitForFrame(main);
    v.startWall = wallMs() - wall0;
    v.startCpu = threadCpuMs() - cpu0;
    runEvents(settleMs);

    const Place start = boot.env().ui()->place();
    const auto settingsWindow = []() -> QQuickWindow* {
      for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->objectName() == QLatin1String("settings")) return qobject_cast<QQuickWindow*>(w);
      return nullptr;
    };
    const auto visit = [&](double& wall, double& cpu) {
      bool drawn = false;
      std::vector<QMetaObject::Connection> watching;
      const auto watch = [&](QQuickWindow* w) {
        if (w)
          watching.push_back(
              QObject::connect(w, &QQuickWindow::frameSwapped, [&drawn] { drawn = true; }));
      };
      const double w0 = wallMs(), c0 = threadCpuMs();
      if (place == "settings") {
        QQuickWindow* before = settingsWindow();
        watch(before);
        shell.showSettings();
        // A window made just now draws its first frame from the event loop.
        if (!before) watch(settingsWindow());
      } else {
        watch(qobject_cast<QQuickWindow*>(main));
        boot.env().go(place == "mail"       ? Place::mail
                      : place == "calendar" ? Place::calendar
                                            : Place::today);
      }
      QTimer limit;
      limit.setSingleShot(true);
      limit.start(10000);
      while (!drawn && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      wall = wallMs() - w0;
      cpu = threadCpuMs() - c0;
      for (const auto& c : watching) QObject::disconnect(c);
    };
    perfControl("enable\n");
    visit(v.firstWall, v.firstCpu);
    perfControl("disable\n");
    runEvents(300);
    // Away and back again.
    if (place == "settings") {
      if (QQuickWindow* w = settingsWindow()) w->hide();
    } else {
      boot.env().go(start);
      waitForFrame(main);
    }
    runEvents(300);
    visit(v.againWall, v.againCpu);
    // What a reload costs the main thread with the windows as they are then: a settings window
    // made ahead, or shown and closed again, is there, hidden.
    for (int i = 0; ahead && !warmed && i < 50; ++i) runEvents(100);
    if (QQuickWindow* w = settingsWindow()) w->hide();
    runEvents(100);
    const double r0 = threadCpuMs();
    for (int i = 0; i < kReloads; ++i) boot.env().reload();
    v.reloadCpu = (threadCpuMs() - r0) / kReloads;
  }
  std::printf("%f %f %f %f %f %f %f\n", v.startWall, v.startCpu, v.firstWall, v.firstCpu,
              v.againWall, v.againCpu, v.reloadCpu);
  std::fflush(stdout);
  // The browser engine's threads make an orderly end slow and are no part of the figure.
  _exit(0);
}

// Starts this program again as one child run and reads its line of figures.
std::optional<Visit> spawnVisit(const std::string& place, int settleMs, bool ahead) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe", visitArg = "--visit=" + place,
              settleArg = "--settle=" + std::to_string(settleMs),
              aheadArg = ahead ? "--ahead" : "--no-ahead";
  std::array<char*, 5> args{self.data(), visitArg.data(), settleArg.data(), aheadArg.data(),
                            nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // The figures are the last line; the program may log before it.
  const auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return std::nullopt;
  const auto begin = text.rfind('\n', end);
  std::istringstream line(text.substr(begin == std::string::npos ? 0 : begin + 1));
  Visit v;
  if (!(line >> v.startWall >> v.startCpu >> v.firstWall >> v.firstCpu >> v.againWall >>
        v.againCpu >> v.reloadCpu))
    return std::nullopt;
  return v;
}

const std::array<const char*, 4> kPlaces{"today", "mail", "calendar", "settings"};

// Arguments: the place (an index into kPlaces), the settle time in ms, and whether the launch
// makes the views ahead as the program does (0 shows the program without it).
void BM_FirstVisit(benchmark::State& state) {
  const std::string place = kPlaces.at(static_cast<size_t>(state.range(0)));
  const int settle = static_cast<int>(state.range(1));
  Visit sum;
  double worst = 0;
  int n = 0;
  for (auto _ : state) {
    const auto v = spawnVisit(place, settle, state.range(2) != 0);
    if (!v) {
      state.SkipWithError("the child run failed");
      break;
    }
    state.SetIterationTime(v->firstWall / 1e3);
    sum.startWall += v->startWall;
    sum.startCpu += v->startCpu;
    sum.firstCpu += v->firstCpu;
    sum.againWall += v->againWall;
    sum.againCpu += v->againCpu;
    sum.reloadCpu += v->reloadCpu;
    worst = std::max(worst, v->firstWall);
    ++n;
  }
  if (n == 0) return;
  state.SetLabel(place);
  state.counters["firstCpuMs"] = sum.firstCpu / n;
  state.counters["firstWorstMs"] = worst;
  state.counters["laterMs"] = sum.againWall / n;
  state.counters["laterCpuMs"] = sum.againCpu / n;
  state.counters["startMs"] = sum.startWall / n;
  state.counters["startCpuMs"] = sum.startCpu / n;
  state.counters["reloadCpuMs"] = sum.reloadCpu / n;
}
BENCHMARK(BM_FirstVisit)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1000}, {0, 1}})
    ->ArgNames({"place", "settle", "ahead"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace norl

int main(int argc, char** argv) {
  std::string place;
  int settle = 0;
  bool ahead = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--visit=", 8) == 0) place = argv[i] + 8;
    if (std::strncmp(argv[i], "--settle=", 9) == 0) settle = std::atoi(argv[i] + 9);
    if (std::strcmp(argv[i], "--no-ahead") == 0) ahead = false;
  }
  if (!place.empty()) return norl::visitOnce(argc, argv, place, settle, ahead);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
