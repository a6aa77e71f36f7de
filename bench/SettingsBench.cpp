// The settings window's two heavy moments.
// - Removing an account of 20,000 conversations from the Accounts page: the removal runs on a
//   worker; reported are its time and the longest the GUI thread went without serving its event
//   loop meanwhile (aim: no stall over 50 ms).
// - The Activity page with 400 agent entries: opened (made and drawn once) and one more frame
//   while its list scrolls (aim: a frame under 16 ms).
#include <benchmark/benchmark.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/design/DesignSystem.h"
#include "app/state/settings/SettingsModels.h"
#include "app/state/settings/SettingsTasks.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/QtMainQueue.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "providers/accounts/AccountConnector.h"

// Measures account removal and the activity list against real stores kept in temporary folders.
// Each benchmark builds a World, fills its store and drives the settings code through the
// environment built on that store. The removal starts from an AccountsModel on this thread, which
// then pumps the event loop until the model reports nothing left to remove. The two page
// benchmarks load the same small QML document, hand it the environment, place it in a window that
// is never shown and time grabWindow, which renders before it returns. Models and pages use the
// World's environment, so the World is declared before them and outlives them.
Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl {
namespace {

// Stands in for a secret store without touching one: every lookup finds nothing, and writes and
// removals are dropped.
class NoSecrets : public accounts::AccountSecretStoring {
 public:
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  void set(const std::string&, const std::string&) override {}
  void remove(const std::string&) override {}
};

// The member order matters. The folder comes first because the store's path lies in it, and it is
// destroyed last, after the store that uses the file. Store and environment are pointers so that
// the constructor can build them in turn and the destructor can take them down in its own order.
struct World {
  QTemporaryDir dir;
  QtMainQueue queue;
  std::unique_ptr<NorlStore> store;
  ProviderRegistry registry;
  std::unique_ptr<AppEnvironment> env;

  World() {
    store = std::make_unique<NorlStore>(
        (dir.path() + QStringLiteral("/bench.sqlite")).toStdString(), queue);
    AppEnvironment::Options options;
    options.layout = std::make_shared<QSettings>(dir.path() + QStringLiteral("/layout.ini"),
                                                 QSettings::IniFormat);
    env = std::make_unique<AppEnvironment>(*store, registry, options);
  }
  // The environment was built on the store, so it has to go first; the store then goes while the
  // queue it was given still exists.
  ~World() {
    env.reset();
    store.reset();
  }
};

// Saves the account first, then its conversations in batches of 5,000. 20,000 conversations make
// four full batches and a last call with an empty one; 12,000 would leave 2,000 for that last
// call. Ids start with the account id, as in big-c0, so two accounts in one store don't collide.
// Each conversation is a minute older than the one before it.
void fillAccount(NorlStore& store, const std::string& accountId, int conversations) {
  const Date now = std::chrono::system_clock::now();
  store.save(Account(accountId, AccountKind::google, accountId + "@example.com", "Work",
                     AccountColor::work, AccountStatus::ok, now));
  std::vector<Conversation> batch;
  for (int i = 0; i < conversations; ++i) {
    const std::string id = accountId + "-c" + std::to_string(i);
    batch.emplace_back(id, accountId, "t" + id, "Quarterly numbers " + id,
                       std::vector<Person>{Person("Person", "p@example.net")},
                       "Hi, here are the numbers", addSeconds(now, -60.0 * i), false,
                       ConversationState::fyi, Actor::user(), std::vector<std::string>{}, false, 1,
                       false);
    if (batch.size() == 5000) {
      store.saveAll(batch);
      batch.clear();
    }
  }
  store.saveAll(batch);
}

void BM_RemoveAccountOf20kConversations(benchmark::State& state) {
  // Lives outside the loop, so the counter shows the worst turn of all rounds, not an average.
  double worstStall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A removal uses up its data, so each round needs a new store with the account filled in
    // again.
    World world;
    fillAccount(*world.store, "big", 20'000);
    AccountConnector::Services services;
    services.secrets = std::make_shared<NoSecrets>();
    services.bundledGoogleClient = std::nullopt;
    world.env->setAccountConnector(
        std::make_shared<AccountConnector>(*world.store, world.registry, services));
    // Runs what the setup left in the event queue, so that it isn't counted as part of the
    // removal.
    QCoreApplication::processEvents();
    AccountsModel page;
    page.setEnv(world.env.get());
    state.ResumeTiming();

    QElapsedTimer total;
    total.start();
    page.remove(QStringLiteral("big"));
    QElapsedTimer sinceLastTurn;
    sinceLastTurn.start();
    // The GUI thread keeps turning its event loop; the longest turn is the stall.
    while (!page.removing().isEmpty()) {
      // Returns at once when nothing is waiting and stops taking new events after about 5 ms, but
      // it can't interrupt a handler that is running. A much longer turn therefore points to work
      // that held this thread.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      worstStall = std::max(worstStall, static_cast<double>(sinceLastTurn.nsecsElapsed()) / 1e6);
      sinceLastTurn.restart();
    }
    // With manual timing this value is the reported one, in seconds: 250,000,000 ns becomes 0.25.
    // It covers the call to remove() as well as the wait, and leaves out filling the store.
    state.SetIterationTime(static_cast<double>(total.nsecsElapsed()) / 1e9);

    state.PauseTiming();
    // Background tasks have to end before the page, the connector and the World are destroyed at
    // the close of the round.
    SettingsTasks::of(*world.env).waitForAll();
    state.ResumeTiming();
  }
  state.counters["worstGuiStallMs"] = worstStall;
}
// The round count is fixed because each round refills 20,000 conversations, which costs real time
// even though it isn't reported.
BENCHMARK(BM_RemoveAccountOf20kConversations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ActivityPageOf400Entries(benchmark::State& state) {
  World world;
  const Date now = std::chrono::system_clock::now();
  std::vector<ActivityEntry> entries;
  const ActivityKind kinds[] = {ActivityKind::send, ActivityKind::change, ActivityKind::held,
                                ActivityKind::read};
  for (int i = 0; i < 400; ++i) {
    // Kinds repeat every 4 entries and undo payloads every 3, so 12 entries in a row cover each
    // kind with and without undo: entry 0 is a send with undo, entry 4 a send without.
    ActivityEntry e("a" + std::to_string(i), addSeconds(now, -90.0 * i),
                    Actor::agent("agent", "Claude"), kinds[i % 4],
                    "Claude answered Person " + std::to_string(i) + ": Friday delivery confirmed",
                    "conversation:c" + std::to_string(i));
    if (i % 3 == 0) e.undo = UndoPayload::deleteDraft("d" + std::to_string(i));
    entries.push_back(std::move(e));
  }
  world.store->saveAll(entries);
  // The environment was made while the store was still empty, so it has to load again after the
  // save.
  world.env->reload();

  QQmlEngine engine;
  DesignSystem::install(engine);
  QQmlComponent component(&engine);
  component.setData("import Norl\nActivitySettings {}\n",
                    QUrl(QStringLiteral("qrc:/bench/Activity.qml")));
  QQuickWindow window;
  window.resize(900, 640);
  for (auto _ : state) {
    // Creation, first drawing and destruction all fall inside the timed loop, while the engine and
    // component are reused between rounds. A QML error yields a null object, which the check below
    // turns into a skipped benchmark with the error text.
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{QStringLiteral("env"), QVariant::fromValue(world.env.get())}}));
    auto* page = qobject_cast<QQuickItem*>(object.get());
    if (page == nullptr) {
      state.SkipWithError(component.errorString().toStdString().c_str());
      return;
    }
    // This sets only the visual parent; the unique_ptr still owns the page.
    page->setParentItem(window.contentItem());
    page->setSize(QSizeF(700, 624));
    benchmark::DoNotOptimize(window.grabWindow());
    page->setParentItem(nullptr);
  }
  state.counters["entries"] = static_cast<double>(world.env->activity().size());
}
BENCHMARK(BM_ActivityPageOf400Entries)->Unit(benchmark::kMillisecond);

// One more frame of a page already on screen, after its list moved by a row.
void BM_ActivityPageFrame(benchmark::State& state) {
  World world;
  const Date now = std::chrono::system_clock::now();
  std::vector<ActivityEntry> entries;
  for (int i = 0; i < 400; ++i)
    entries.emplace_back("a" + std::to_string(i), addSeconds(now, -90.0 * i),
                         Actor::agent("agent", "Claude"), ActivityKind::send,
                         "Claude answered Person " + std::to_string(i),
                         "conversation:c" + std::to_string(i), UndoPayload::deleteDraft("d"));
  world.store->saveAll(entries);
  world.env->reload();
  QQmlEngine engine;
  DesignSystem::install(engine);
  QQmlComponent component(&engine);
  component.setData("import Norl\nActivitySettings {}\n",
                    QUrl(QStringLiteral("qrc:/bench/Activity.qml")));
  std::unique_ptr<QObject> object(component.createWithInitialProperties(
      {{QStringLiteral("env"), QVariant::fromValue(world.env.get())}}));
  auto* page = qobject_cast<QQuickItem*>(object.get());
  if (page == nullptr) {
    state.SkipWithError(component.errorString().toStdString().c_str());
    return;
  }
  QQuickWindow window;
  window.resize(900, 640);
  page->setParentItem(window.contentItem());
  page->setSize(QSizeF(700, 624));
  // The first drawing pays for building the visible rows, so it is done before timing starts.
  benchmark::DoNotOptimize(window.grabWindow());
  // With one list the offsets run 44, 88 and so on up to 49 * 44 = 2156; at step 50 the remainder
  // is 0 and the list jumps back to the top.
  int step = 0;
  for (auto _ : state) {
    // Scroll by one row each frame, as the owner does.
    for (QObject* child : page->findChildren<QObject*>())
      if (child->inherits("QQuickListView")) child->setProperty("contentY", 44.0 * (++step % 50));
    benchmark::DoNotOptimize(window.grabWindow());
  }
}
BENCHMARK(BM_ActivityPageFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norl
