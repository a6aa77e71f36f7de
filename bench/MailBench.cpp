// The Mail place with 4000 conversations loaded, offscreen on the software scene graph: the list
// model's rebuild with its day groups (aim: under 30 ms), one scrolled frame of the whole-width
// list (aim: under 16 ms), and the resident memory with a conversation of 20 HTML bodies open
// (reported, in MB).
#include <benchmark/benchmark.h>

#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdlib>
#include <memory>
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
                     {Person("Person " + std::to_string(i % 97), "p" + std::to_string(i % 97) + "@example.net"),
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

double residentMegabytes() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const auto parts = statm.readAll().split(' ');
  return parts.size() > 1 ? parts[1].toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

void BM_ConversationWithTwentyHTMLBodies(benchmark::State& state) {
  World& w = world();
  w.env->ui()->setMailFilter(MailFilter::everything);
  std::vector<Message> messages;
  for (int i = 0; i < 20; ++i) {
    std::string html = "<h2>Update " + std::to_string(i) + "</h2>";
    for (int p = 0; p < 30; ++p) html += "<p>The numbers for the quarter, paragraph " + std::to_string(p) + ".</p>";
    messages.emplace_back("m" + std::to_string(i), "c1", "acc", "p" + std::to_string(i), std::nullopt,
                          std::vector<std::string>{}, Person("Ann", "ann@example.net"), std::vector<Person>{},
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
  norl::MailBodies::registerScheme();
  QtWebEngineQuick::initialize();
  QGuiApplication app(argc, argv);
  norl::F::loadInterfaceFont();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
