// The application state on the GUI thread. Reloading conversations: the 4000 most recent of a
// 100k-conversation store decoded, filtered and turned into Mail and Today rows with their chips
// (aim: under 50 ms). Removing an account of 20,000 conversations while the application state
// follows the store: the longest stretch the GUI thread is busy in one go (aim: under 50 ms), with
// the state alone, and with the state objects an open window holds (the shell, the Mail place with
// a conversation open, Today, the Accounts page) reading what their bindings read.
#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LargeMailbox.h"
#include "app/state/mail/ConversationPane.h"
#include "app/state/mail/MailGroupsModel.h"
#include "app/state/mail/MailRowsModel.h"
#include "app/state/mail/MailScreen.h"
#include "app/state/settings/SettingsModels.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/QtMainQueue.h"
#include "app/state/shell/ShellState.h"
#include "app/state/today/TodayRowsModel.h"
#include "app/state/today/TodayState.h"
#include "core/models/ContextChip.h"
#include "core/models/Draft.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "providers/accounts/AccountConnector.h"
#include "providers/localcal/VdirCalendarStore.h"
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

// ---- Removing a large account ----

constexpr int kRemoved = 20'000;  // the removed account's conversations
constexpr int kKept = 5'000;      // another account's, interleaved with them in time

class NoSecrets final : public accounts::AccountSecretStoring {
 public:
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  void set(const std::string&, const std::string&) override {}
  void remove(const std::string&) override {}
};

// The removed account: each conversation with two messages, every tenth with a draft and a chip.
void fillRemovedAccount(NorlStore& store, const Clock& clock) {
  for (const char* id : {"gone", "kept"})
    store.save(Account(id, AccountKind::google, std::string(id) + "@example.com", id,
                       AccountColor::work, AccountStatus::ok, addSeconds(clock.now(), -1e7)));
  const ConversationState states[] = {ConversationState::needsYou, ConversationState::waiting,
                                      ConversationState::fyi};
  std::vector<Conversation> conversations;
  std::vector<Message> messages;
  std::vector<Draft> drafts;
  std::vector<ContextChip> chips;
  const auto flush = [&] {
    store.saveAll(conversations);
    store.saveAll(messages);
    store.saveAll(drafts);
    store.saveAll(chips);
    conversations.clear();
    messages.clear();
    drafts.clear();
    chips.clear();
  };
  for (int i = 0; i < kRemoved + kKept; ++i) {
    // One kept conversation in every five, so the newest 4000 hold both accounts.
    const bool kept = i % 5 == 4;
    const std::string account = kept ? "kept" : "gone";
    const std::string id = "c" + std::to_string(i);
    const Date last = addSeconds(clock.now(), -60.0 * i);
    const Person other("Person " + std::to_string(i % 997),
                       "p" + std::to_string(i % 997) + "@example.net");
    conversations.emplace_back(
        id, account, "t" + id, "Quarterly numbers " + id,
        std::vector<Person>{other, Person("Owner", account + "@example.com")},
        "Hi Sam, here are the numbers for the quarter", last, i % 5 == 0, states[i % 3],
        Actor::user(), std::vector<std::string>{}, false, 2, i % 2 == 0);
    for (int m = 0; m < 2; ++m)
      messages.emplace_back(id + "-m" + std::to_string(m), id, account,
                            "p" + id + std::to_string(m), std::nullopt, std::vector<std::string>{},
                            other, std::vector<Person>{}, std::vector<Person>{},
                            addSeconds(last, -600.0 * m), "Quarterly numbers " + id,
                            "Hi Sam, here are the numbers for the quarter. The totals are in the "
                            "second sheet; tell me what you think before Friday.",
                            std::nullopt, std::vector<AttachmentRef>{}, false, std::nullopt);
    if (i % 10 == 0) {
      drafts.emplace_back("d" + id, id, account, std::vector<Person>{other}, std::vector<Person>{},
                          "Re: numbers", "Thanks, looking now.", std::vector<std::string>{},
                          Actor::user(), clock);
      chips.emplace_back("k" + id, id, "star", "VIP", Actor::user());
    }
    if (conversations.size() == 2000) flush();
  }
  flush();
}

// Reads one property of an object again whenever its notify signal fires, as a binding does.
class BindingRead final : public QObject {
  Q_OBJECT
 public:
  BindingRead(QObject* target, QMetaProperty property)
      : QObject(target), target_(target), property_(property) {}
 public Q_SLOTS:
  void read() { benchmark::DoNotOptimize(property_.read(target_)); }

 private:
  QObject* target_;
  QMetaProperty property_;
};

void bindEveryProperty(QObject* target) {
  const QMetaObject* meta = target->metaObject();
  const int slot = BindingRead::staticMetaObject.indexOfSlot("read()");
  for (int i = 0; i < meta->propertyCount(); ++i) {
    const QMetaProperty property = meta->property(i);
    if (!property.hasNotifySignal() || property.isConstant()) continue;
    auto* reader = new BindingRead(target, property);
    QMetaObject::connect(target, property.notifySignalIndex(), reader, slot);
  }
}

// A list view over a model: after each reset it reads every role of the rows it shows.
void readShownRows(QAbstractItemModel* model, int shown) {
  QObject::connect(model, &QAbstractItemModel::modelReset, model, [model, shown] {
    const auto roles = model->roleNames().keys();
    for (int row = 0; row < std::min(shown, model->rowCount()); ++row)
      for (int role : roles) benchmark::DoNotOptimize(model->data(model->index(row, 0), role));
  });
}

// The state objects an open window holds, each property read as its signal says it changed.
struct OpenWindow {
  ShellState shell;
  MailScreen mail;
  MailGroupsModel mailList;
  ConversationPane conversation;
  TodayState today;
  AccountsModel accounts;

  OpenWindow(AppEnvironment& env, const QString& openConversation) {
    bindEveryProperty(&env);
    bindEveryProperty(env.ui());
    shell.setEnv(&env);
    mail.setEnv(&env);
    mailList.setEnv(&env);
    conversation.setEnv(&env);
    conversation.setConversationId(openConversation);
    today.setEnv(&env);
    accounts.setEnv(&env);
    for (QObject* o : std::initializer_list<QObject*>{&shell, &mail, &mailList, &conversation,
                                                      &today, &accounts})
      bindEveryProperty(o);
    readShownRows(&mailList, 30);
    readShownRows(env.todayRowsModel(), 30);
  }
};

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// range(0): 1 with the open window's state objects, 0 with the application state alone.
void BM_RemoveLargeAccountLongestStall(benchmark::State& state) {
  const bool withWindow = state.range(0) == 1;
  using Clock = std::chrono::steady_clock;
  double worstStall = 0, worstStallCpu = 0, mainCpu = 0, removalMs = 0;
  int longStalls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    FixedClock clock{dateFromSeconds(1'780'000'000)};
    QtMainQueue queue;
    auto store = std::make_unique<NorlStore>(
        (dir.path() + QStringLiteral("/bench.sqlite")).toStdString(), queue);
    fillRemovedAccount(*store, clock);
    ProviderRegistry registry;
    AppEnvironment::Options options;
    options.clock = &clock;
    options.layout = std::make_shared<QSettings>(dir.path() + QStringLiteral("/layout.ini"),
                                                 QSettings::IniFormat);
    auto env = std::make_unique<AppEnvironment>(*store, registry, options);
    localcal::VdirCalendarStore calendars((dir.path() + QStringLiteral("/calendars")).toStdString(),
                                          clock, localcal::VdirCalendarStore::Watching::off);
    AccountConnector::Services services;
    services.secrets = std::make_shared<NoSecrets>();
    services.calendars = &calendars;
    AccountConnector connector(*store, registry, services);
    // A kept conversation is open: its messages are read again as the store changes.
    std::unique_ptr<OpenWindow> window;
    if (withWindow) window = std::make_unique<OpenWindow>(*env, QStringLiteral("c4"));
    // The notifications of the fill are delivered before the clock starts.
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();
    state.ResumeTiming();

    // How long the GUI thread stays busy in one go: the longest gap between the beats of a
    // timer that fires every millisecond while the thread is free.
    // The CPU time the thread spent in the longest such gap tells the work from being waited
    // out by other processes on a loaded machine.
    Clock::time_point lastBeat = Clock::now();
    double lastCpu = threadCpuMs();
    double stall = 0, stallCpu = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const auto now = Clock::now();
      const double cpu = threadCpuMs();
      const double ms = std::chrono::duration<double, std::milli>(now - lastBeat).count();
      stallCpu = std::max(stallCpu, cpu - lastCpu);
      lastBeat = now;
      lastCpu = cpu;
      stall = std::max(stall, ms);
      if (ms > 50) ++longStalls;
    });
    const double cpuBefore = threadCpuMs();
    const auto started = Clock::now();
    QEventLoop loop;
    beat.start();
    lastBeat = Clock::now();
    lastCpu = threadCpuMs();
    std::thread remover([&] {
      connector.removeAccount("gone");
      QMetaObject::invokeMethod(&loop, [&] {
        removalMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // Long enough for the last notification and what follows it.
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
      });
    });
    loop.exec();
    remover.join();
    beat.stop();
    mainCpu = std::max(mainCpu, threadCpuMs() - cpuBefore);
    worstStall = std::max(worstStall, stall);
    worstStallCpu = std::max(worstStallCpu, stallCpu);

    state.PauseTiming();
    if (env->conversations().size() != static_cast<size_t>(std::min(kKept, 4000)))
      state.SkipWithError("the application state did not follow the removal");
    window.reset();
    env.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["longestStallMs"] = worstStall;
  state.counters["longestBusyCpuMs"] = worstStallCpu;
  state.counters["stallsOver50ms"] = longStalls;
  state.counters["mainThreadCpuMs"] = mainCpu;
  state.counters["removalMs"] = removalMs;
}
BENCHMARK(BM_RemoveLargeAccountLongestStall)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace norl

#include "AppBench.moc"
