// The Mail place with 4000 conversations loaded, offscreen on the software scene graph: the list
// model's rebuild with its day groups (aim: under 30 ms), one scrolled frame of the whole-width
// list (aim: under 16 ms), and the resident memory with a conversation of 20 HTML bodies open
// (reported, in MB).
//
// What the owner feels: opening a conversation of 10, 500 and 1,000 messages never opened before
// until its bodies in sight are drawn, and unfolding its earlier messages until those in sight are
// drawn (aim: under 50 ms each, whatever the length, and no stretch of the window's thread over
// 50 ms);
// one wheel notch on the mail list and in a long conversation, drawn until the view rests, and
// one step to the next conversation (aim: under 16 ms of the main thread's CPU each).
#include <benchmark/benchmark.h>

#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QAbstractEventDispatcher>
#include <QAnimationDriver>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/design/DesignSystem.h"
#include "app/design/Token.h"
#include "app/state/mail/MailBodies.h"
#include "app/state/mail/MailGroupsModel.h"
#include "app/state/mail/MailRowsModel.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl {
namespace {

constexpr int kConversations = 4000;

// The animations' time, moved on by hand one frame at a time.
class FrameClock : public QAnimationDriver {
 public:
  void step() {
    now_ += 16;
    advance();
  }
  [[nodiscard]] qint64 elapsed() const override { return now_; }

 private:
  qint64 now_ = 0;
};

struct World {
  QTemporaryDir dir;
  FixedClock clock{dateFromSeconds(1'780'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  ProviderRegistry registry;
  std::unique_ptr<AppEnvironment> env;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* view = nullptr;

  World() {
    store.save(Account("acc", AccountKind::google, "owner@example.com", "Work", AccountColor::work,
                       AccountStatus::ok, addSeconds(clock.now(), -1e7)));
    std::vector<Conversation> batch;
    for (int i = 0; i < kConversations; ++i) {
      const std::string id = "c" + std::to_string(i);
      Conversation c(id, "acc", "t" + id, "Quarterly numbers " + id,
                     {Person("Person " + std::to_string(i % 97),
                             "p" + std::to_string(i % 97) + "@example.net"),
                      Person("Owner", "owner@example.com")},
                     "Hi Sam, here are the numbers for the quarter",
                     addSeconds(clock.now(), -900.0 * i), i % 5 == 0,
                     i % 3 == 0 ? ConversationState::waiting : ConversationState::needsYou,
                     Actor::user(), {}, false, 3, false);
      if (i % 11 == 0) c.actionLabel = "Reply about the deck";
      batch.push_back(std::move(c));
    }
    store.saveAll(batch);
    clock.advance(0.1);
    queue.runReady();
    AppEnvironment::Options options;
    options.clock = &clock;
    options.layout = std::make_shared<QSettings>(dir.path() + QStringLiteral("/layout.ini"),
                                                 QSettings::IniFormat);
    env = std::make_unique<AppEnvironment>(store, registry, options);
    env->go(Place::mail);
    DesignSystem::install(engine);
  }

  void showMail() {
    if (view) return;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Norl\nMailView { width: 1240; height: 780 }", QUrl());
    view = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("env"), QVariant::fromValue(env.get())}}));
    window = std::make_unique<QQuickWindow>();
    window->resize(1240, 780);
    view->setParentItem(window->contentItem());
    window->show();
    window->grabWindow();
  }

  // A conversation of n messages between Ann and the owner, taking turns and ending with the
  // owner's, so the fold shows the last two; every fourth body is HTML unless `plain`, counted
  // from the newest (the owner's last one among them), so every length opens on the same bodies.
  std::string longConversation(int n, bool plain = false, const std::string& name = {}) {
    const std::string id = std::string(plain ? "plain" : "long") + std::to_string(n) + name;
    if (made.count(id)) return id;
    made.insert(id);
    const Person ann("Ann", "ann@example.net");
    const Person me("Owner", "owner@example.com");
    store.save(Conversation(id, "acc", "t" + id, "A long thread " + id, {ann, me}, "Where we are",
                            addSeconds(clock.now(), -60.0), false, ConversationState::waiting,
                            Actor::user(), {}, false, n, true));
    std::vector<Message> messages;
    for (int i = 0; i < n; ++i) {
      const bool mine = (n - i) % 2 == 1;
      std::string text = "Message " + std::to_string(i) + " of the thread.\n\n";
      for (int p = 0; p < 6; ++p) text += "A line of the reply that says a little more about it. ";
      std::optional<std::string> html;
      if ((n - 1 - i) % 4 == 0 && !plain) html = "<p>" + text + "</p><p>" + text + "</p>";
      messages.emplace_back(id + "m" + std::to_string(i), id, "acc", id + "p" + std::to_string(i),
                            std::nullopt, std::vector<std::string>{}, mine ? me : ann,
                            std::vector<Person>{mine ? ann : me}, std::vector<Person>{},
                            addSeconds(clock.now(), -60.0 * (n - i) - 60.0), "Re: thread", text,
                            html, std::vector<AttachmentRef>{}, mine, std::nullopt);
    }
    store.saveAll(messages);
    clock.advance(0.1);
    queue.runReady();
    return id;
  }
  std::set<std::string> made;

  // Opens a conversation, or goes back to the list, and draws the frame.
  QImage open(const std::string& id) {
    env->select(id, true);
    QCoreApplication::processEvents();
    return window->grabWindow();
  }
  void close() {
    env->select("c1", false);
    env->ui()->setConversationOpen(false);
    QCoreApplication::processEvents();
    window->grabWindow();
  }

  // Draws frame after frame, each 16 ms of animation later as on a 60 Hz display (the clock
  // installed before the gesture), until the item has stopped moving; gives the number of frames.
  int settle(QQuickItem* flickable, FrameClock& frames) {
    int n = 0;
    do {
      QCoreApplication::processEvents();
      frames.step();
      window->grabWindow();
    } while (flickable->property("moving").toBool() && ++n < 600);
    return n + 1;
  }

  // One notch of a mouse wheel, downwards, over the middle of the item.
  void notch(QQuickItem* over) {
    const QPointF at = over->mapToScene(QPointF(over->width() / 2, over->height() / 2));
    QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // A fifth of a second after the last, as a hand turns a wheel; Flickable reads the speed
    // from the events' times.
    wheelTime += 200;
    event.setTimestamp(wheelTime);
    QCoreApplication::sendEvent(window.get(), &event);
  }
  quint64 wheelTime = 1'000'000;
};

// Kept to the end of the process: web views must not outlive the application object.
World& world() {
  static auto* w = new World;
  return *w;
}

void BM_MailListModelRebuild(benchmark::State& state) {
  World& w = world();
  MailGroupsModel groups;
  groups.setEnv(w.env.get());
  bool everything = false;
  for (auto _ : state) {
    everything = !everything;
    w.env->ui()->setMailFilter(everything ? MailFilter::everything : MailFilter::needsYou);
    benchmark::DoNotOptimize(groups.groupAt(0));
  }
  state.counters["rows"] = groups.rowCount();
}
BENCHMARK(BM_MailListModelRebuild)->Unit(benchmark::kMillisecond);

void BM_MailListScrollFrame(benchmark::State& state) {
  World& w = world();
  w.env->ui()->setMailFilter(MailFilter::everything);
  w.showMail();
  auto* list = w.view->findChild<QQuickItem*>(QStringLiteral("mailList"));
  double y = 0;
  for (auto _ : state) {
    y += 120;  // three rows a frame
    if (y > 4000 * 40) y = 0;
    list->setProperty("contentY", y);
    benchmark::DoNotOptimize(w.window->grabWindow());
  }
}
BENCHMARK(BM_MailListScrollFrame)->Unit(benchmark::kMillisecond);

// An item by its object name among the visual children (a view's delegates have no object parent).
QQuickItem* findItem(QQuickItem* in, const QString& name) {
  if (in->objectName() == name) return in;
  for (QQuickItem* child : in->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The application, timing every event the window's thread handles from its loop: each is a
// stretch the thread cannot answer anything else (a frame drawn by the render loop, a queued call,
// a task of the browser engine), timed in the thread's own CPU time. The longest is kept.
class TimedApp : public QGuiApplication {
 public:
  using QGuiApplication::QGuiApplication;
  static TimedApp* instance() { return static_cast<TimedApp*>(QCoreApplication::instance()); }

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0) return QGuiApplication::notify(receiver, event);
    ++depth_;
    const double start = threadCpuMs();
    const bool handled = QGuiApplication::notify(receiver, event);
    longest_ = std::max(longest_, threadCpuMs() - start);
    --depth_;
    return handled;
  }
  // The owner's own action (a click), handled at once outside the loop: a stretch too.
  template <typename Action>
  void act(Action action) {
    ++depth_;
    const double start = threadCpuMs();
    action();
    longest_ = std::max(longest_, threadCpuMs() - start);
    --depth_;
  }

  [[nodiscard]] double longest() const { return longest_; }
  void reset() { longest_ = 0; }

 private:
  int depth_ = 0;
  double longest_ = 0;
};

// The window's thread run as the program's event loop runs it, 16 ms at a time as on a 60 Hz
// display, each turn followed by a look at the window. The look (a frame drawn into an image, which
// only the benchmark does) is left out of the timing when given the state.
class WindowThread {
 public:
  explicit WindowThread(World& w) : w_(w) {}

  // Runs turns until done() holds of the window after one, or `most` ms have passed; false on the
  // time-out.
  template <typename Done>
  bool runUntil(Done done, int most, benchmark::State* timed = nullptr) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < most) {
      QEventLoop loop;
      QTimer::singleShot(16, &loop, &QEventLoop::quit);
      loop.exec();
      if (timed) timed->PauseTiming();
      const bool finished = done(w_.window->grabWindow());
      if (timed) timed->ResumeTiming();
      if (finished) return true;
    }
    return false;
  }

 private:
  World& w_;
};

// Whether every HTML body in sight in the conversation shows its text: each body's frame, where
// the conversation's column shows it, holds a dark pixel (the bodies are black text on white).
bool bodiesDrawn(World& w, const QImage& image) {
  auto* scroll = findItem(w.view, QStringLiteral("conversationScroll"));
  if (!scroll || !scroll->isVisible()) return false;
  const qreal dpr = image.devicePixelRatio();
  const QRectF sight = scroll->mapRectToScene(QRectF(0, 0, scroll->width(), scroll->height()));
  QList<QQuickItem*> frames;
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    if (item->objectName() == QLatin1String("bodyFrame")) frames.append(item);
    for (QQuickItem* child : item->childItems()) collect(child);
  };
  collect(scroll);
  for (QQuickItem* frame : frames) {
    const QRectF r =
        frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height())).intersected(sight);
    if (r.isEmpty()) continue;
    const QRect px = QRect(QPoint(int(r.left() * dpr), int(r.top() * dpr)),
                           QPoint(int(r.right() * dpr) - 1, int(r.bottom() * dpr) - 1))
                         .intersected(image.rect());
    bool dark = false;
    for (int y = px.top(); y <= px.bottom() && !dark; ++y)
      for (int x = px.left(); x <= px.right() && !dark; ++x) dark = qGray(image.pixel(x, y)) < 96;
    if (!dark) return false;
  }
  return true;
}

// How long a body may take to draw before the sample counts as failed.
constexpr int kBodyTimeoutMs = 10000;
// Turns run after the bodies are drawn, untimed, for what the drawing still does on the window's
// thread.
constexpr int kAfterMs = 1500;
// Turns run after setting up a sample.
constexpr int kSettleMs = 300;

// Times one action on the Mail place (set up untimed by `prepare`) until the bodies in sight
// are drawn. Reports the longest stretch of the window's thread over the samples (`stretch_ms`,
// its CPU time), including the turns run for 1.5 s after each sample; a body not drawn within 10 s
// fails the run.
template <typename Prepare, typename Action>
void timeUntilDrawn(benchmark::State& state, World& w, Prepare prepare, Action action) {
  WindowThread thread(w);
  auto drawn = [&](const QImage& image) { return bodiesDrawn(w, image); };
  double longest = 0;
  int failed = 0, sample = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare(thread, sample++);
    // What the store's writes set off (the lists read again) is done before the sample.
    thread.runUntil([](const QImage&) { return false; }, kSettleMs);
    TimedApp::instance()->reset();
    state.ResumeTiming();
    TimedApp::instance()->act(action);
    if (!thread.runUntil(drawn, kBodyTimeoutMs, &state)) ++failed;
    state.PauseTiming();
    thread.runUntil([](const QImage&) { return false; }, kAfterMs);
    longest = std::max(longest, TimedApp::instance()->longest());
    w.close();
    state.ResumeTiming();
  }
  state.counters["stretch_ms"] = longest;
  if (failed > 0) state.SkipWithError("a body was not drawn within 10 s");
}

// Opening a conversation never opened before from the list, until the bodies in sight are drawn.
void BM_OpenConversation(benchmark::State& state) {
  World& w = world();
  w.env->ui()->setMailFilter(MailFilter::everything);
  const int n = static_cast<int>(state.range(0));
  w.showMail();
  // Once untimed: the first web view of the process starts the browser engine.
  w.open(w.longConversation(n, false, "warm"));
  WindowThread(w).runUntil([&](const QImage& i) { return bodiesDrawn(w, i); }, kBodyTimeoutMs);
  w.close();
  std::string id;
  timeUntilDrawn(
      state, w,
      [&](WindowThread&, int sample) {
        id = w.longConversation(n, false, "open" + std::to_string(sample));
      },
      [&] { w.env->select(id, true); });
}
BENCHMARK(BM_OpenConversation)
    ->Arg(10)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Unfolding the earlier messages of an open conversation never unfolded before, until the bodies
// in sight are drawn.
void BM_UnfoldEarlier(benchmark::State& state) {
  World& w = world();
  w.env->ui()->setMailFilter(MailFilter::everything);
  const int n = static_cast<int>(state.range(0));
  w.showMail();
  timeUntilDrawn(
      state, w,
      [&](WindowThread& thread, int sample) {
        w.open(w.longConversation(n, false, "unfold" + std::to_string(sample)));
        thread.runUntil([&](const QImage& i) { return bodiesDrawn(w, i); }, kBodyTimeoutMs);
      },
      [&] { w.env->ui()->setShowEarlier(true); });
}
BENCHMARK(BM_UnfoldEarlier)
    ->Arg(10)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Wheel notches on a view, each drawn frame by frame until the view rests; `rewind` (untimed)
// brings the view back before it runs out of room. Reports frames and pixels a notch.
template <typename Rewind>
void measureNotches(benchmark::State& state, World& w, QQuickItem* view, Rewind rewind) {
  FrameClock clock;
  clock.install();
  int frames = 0, notches = 0;
  double moved = 0;
  for (auto _ : state) {
    const double from = view->property("contentY").toDouble();
    w.notch(view);
    frames += w.settle(view, clock);
    ++notches;
    state.PauseTiming();
    moved += view->property("contentY").toDouble() - from;
    rewind();
    state.ResumeTiming();
  }
  clock.uninstall();
  state.counters["frames"] = static_cast<double>(frames) / notches;
  state.counters["px"] = moved / notches;
}

// One wheel notch on the whole-width list, drawn frame by frame until the list rests. The CPU
// column is the main thread's.
void BM_MailListWheelNotch(benchmark::State& state) {
  World& w = world();
  w.env->ui()->setConversationOpen(false);
  w.env->ui()->setMailFilter(MailFilter::everything);
  w.showMail();
  QCoreApplication::processEvents();
  auto* list = w.view->findChild<QQuickItem*>(QStringLiteral("mailList"));
  list->setProperty("contentY", 0);
  measureNotches(state, w, list, [list] {
    if (list->property("contentY").toDouble() > 100000) list->setProperty("contentY", 0);
  });
}
BENCHMARK(BM_MailListWheelNotch)->Unit(benchmark::kMillisecond);

// One step to the next conversation in the whole-width list (the j key), drawn frame by frame
// until the list rests: /0 between rows in view (one frame), /1 from the row at the list's bottom
// edge, so each step scrolls the next row into view with its 0.15 s ease-out. Reports frames.
void BM_MailListStep(benchmark::State& state) {
  World& w = world();
  w.env->ui()->setConversationOpen(false);
  w.env->ui()->setMailFilter(MailFilter::everything);
  w.showMail();
  auto* list = w.view->findChild<QQuickItem*>(QStringLiteral("mailList"));
  const bool scrolls = state.range(0) == 1;
  FrameClock clock;
  clock.install();
  // Draws frames until the list's place has not moved for one frame.
  auto settle = [&] {
    int n = 0;
    double last = list->property("contentY").toDouble();
    for (bool moved = true; moved && n < 120; ++n) {
      QCoreApplication::processEvents();
      clock.step();
      w.window->grabWindow();
      const double now = list->property("contentY").toDouble();
      moved = now != last;
      last = now;
    }
    return n;
  };
  w.env->select("c0", false);
  settle();
  if (scrolls) {
    // Down to the first step that scrolls.
    const double y = list->property("contentY").toDouble();
    while (list->property("contentY").toDouble() == y) {
      w.env->moveSelection(1);
      settle();
    }
  }
  int frames = 0, steps = 0, down = 1;
  for (auto _ : state) {
    if (!scrolls) down = -down;
    w.env->moveSelection(down);
    frames += settle();
    ++steps;
    if (scrolls && steps % 1000 == 0) {
      state.PauseTiming();
      w.env->select("c0", false);
      settle();
      state.ResumeTiming();
    }
  }
  clock.uninstall();
  state.counters["frames"] = static_cast<double>(frames) / steps;
}
BENCHMARK(BM_MailListStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One wheel notch in an open conversation of 1,000 messages, its earlier ones unfolded, drawn
// until the view rests: /1 with every fourth body HTML, /0 all plain text.
void BM_ConversationWheelNotch(benchmark::State& state) {
  World& w = world();
  w.env->ui()->setMailFilter(MailFilter::everything);
  const std::string id = w.longConversation(1000, state.range(0) == 0);
  w.showMail();
  w.env->select(id, true);
  w.env->ui()->setShowEarlier(true);
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    w.window->grabWindow();
  }
  auto* scroll = findItem(w.view, QStringLiteral("conversationScroll"));
  if (!scroll) {
    state.SkipWithError("no conversation on screen");
    return;
  }
  const double top = scroll->property("contentY").toDouble();
  measureNotches(state, w, scroll, [scroll, top] {
    if (scroll->property("atYEnd").toBool()) scroll->setProperty("contentY", top);
  });
  w.env->ui()->setConversationOpen(false);
}
BENCHMARK(BM_ConversationWheelNotch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

double residentMegabytes() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const auto parts = statm.readAll().split(' ');
  return parts.size() > 1 ? parts[1].toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6
                          : 0;
}

void BM_ConversationWithTwentyHTMLBodies(benchmark::State& state) {
  World& w = world();
  w.env->ui()->setMailFilter(MailFilter::everything);
  std::vector<Message> messages;
  for (int i = 0; i < 20; ++i) {
    std::string html = "<h2>Update " + std::to_string(i) + "</h2>";
    for (int p = 0; p < 30; ++p)
      html += "<p>The numbers for the quarter, paragraph " + std::to_string(p) + ".</p>";
    messages.emplace_back("m" + std::to_string(i), "c1", "acc", "p" + std::to_string(i),
                          std::nullopt, std::vector<std::string>{},
                          Person("Ann", "ann@example.net"), std::vector<Person>{},
                          std::vector<Person>{}, addSeconds(w.clock.now(), -3600.0 * (20 - i)), "S",
                          "text", html, std::vector<AttachmentRef>{}, false, std::nullopt);
  }
  w.store.saveAll(messages);
  w.clock.advance(0.1);
  w.queue.runReady();
  w.showMail();
  const double before = residentMegabytes();
  for (auto _ : state) {
    w.env->select("c1", true);
    w.env->ui()->setShowEarlier(true);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 4000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      w.window->grabWindow();
    }
  }
  state.counters["residentMB"] = residentMegabytes();
  state.counters["addedMB"] = residentMegabytes() - before;
}
BENCHMARK(BM_ConversationWithTwentyHTMLBodies)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace norl

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  // A benchmark run as root has no browser sandbox helper.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  norl::MailBodies::prepareEngine();
  QtWebEngineQuick::initialize();
  norl::TimedApp app(argc, argv);
  norl::F::loadInterfaceFont();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
