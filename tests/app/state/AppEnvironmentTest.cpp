#include <gtest/gtest.h>

#include <unicode/calendar.h>

#include <QSignalSpy>

#include <QCoreApplication>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/state/shell/ShellState.h"
#include "app/support/AppFixture.h"
#include "app/support/Spies.h"
#include "core/demo/DemoData.h"
#include "core/models/CalendarInfo.h"
#include "core/models/RoutineState.h"
#include "core/workspace/Workspace.h"
#include "providers/accounts/AccountConnector.h"
#include "providers/localcal/VdirCalendarStore.h"
#include "support/SmallDisk.h"

namespace norl {
namespace {

using Kinds = std::set<std::string>;
using Fired = std::map<std::string, int>;

class AppEnvironmentTest : public AppFixture {};

class NoSecrets final : public accounts::AccountSecretStoring {
 public:
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  void set(const std::string&, const std::string&) override {}
  void remove(const std::string&) override {}
};

TEST_F(AppEnvironmentTest, LoadsTheSampleWorkspaceAndFollowsStoreChanges) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  DemoData::seed(store, clock.now(), *calendar, clock);
  deliver();
  AppEnvironment& app = makeEnv();
  EXPECT_FALSE(app.ui()->firstRunActive());
  EXPECT_FALSE(app.conversations().empty());
  EXPECT_FALSE(app.agents().empty());
  EXPECT_EQ(app.ui()->calendarAnchor(), clock.now());
  EXPECT_FALSE(app.instructionsText().isEmpty());
  for (const auto& c : app.conversations()) EXPECT_TRUE(c.isVisibleInInbox(clock.now()));
  for (size_t i = 1; i < app.allAccounts().size(); ++i)
    EXPECT_LE(app.allAccounts()[i - 1].createdAt, app.allAccounts()[i].createdAt);

  // A change saved by anyone arrives through the main queue, as the one kind that changed.
  Spies spies(&app);
  Conversation fresh = conversation("fresh", ConversationState::needsYou, clock.now(),
                                    std::string(DemoData::workAccountId));
  store.save(fresh);
  EXPECT_TRUE(spies.fired().empty());
  deliver();
  EXPECT_EQ(spies.fired().count("conversationsChanged"), 1u);
  EXPECT_EQ(spies.fired().count("accountsChanged"), 0u);
  EXPECT_EQ(app.conversations().front().id, "fresh");
}

TEST_F(AppEnvironmentTest, KindsNameWhatIsReadAgain) {
  AppEnvironment& app = makeEnv();
  Spies spies(&app);
  const auto fired = [&](const Kinds& kinds) {
    spies.clear();
    badge.calls.clear();
    app.reload(kinds);
    EXPECT_EQ(badge.calls.size(), 1u) << "the badge is refreshed on every reload";
    auto out = spies.fired();
    EXPECT_EQ(out["applied"], 1) << "every reload ends with one applied(), whatever it read";
    out.erase("applied");
    return out;
  };
  const int messages = app.messagesRevision(), events = app.eventsRevision();
  // The command bar's rows, the next meeting and the routine line follow their inputs too.
  EXPECT_EQ(
      fired({"message"}),
      (Fired{{"messagesRevisionChanged", 1}, {"derivedChanged", 1}, {"commandRowsChanged", 1}}));
  EXPECT_EQ(app.messagesRevision(), messages + 1);
  EXPECT_EQ(fired({"calendar"}), (Fired{{"calendarsChanged", 1},
                                        {"eventsRevisionChanged", 1},
                                        {"derivedChanged", 1},
                                        {"commandRowsChanged", 1},
                                        {"nextEventChanged", 1}}));
  EXPECT_EQ(fired({"event"}), (Fired{{"eventsRevisionChanged", 1},
                                     {"derivedChanged", 1},
                                     {"commandRowsChanged", 1},
                                     {"nextEventChanged", 1}}));
  EXPECT_EQ(app.eventsRevision(), events + 2);
  EXPECT_EQ(fired({}), Fired{});
  // Replaced lists notify every time; the comparable fields only when they change.
  EXPECT_EQ(fired({"agent", "routine_state", "sender_rule"}),
            (Fired{{"agentsChanged", 1}, {"derivedChanged", 1}}));
  RoutineState paused;
  paused.pause = RoutinePause::limit;
  store.save(paused);
  EXPECT_EQ(fired({"routine_state"}),
            (Fired{{"routineStateChanged", 1}, {"derivedChanged", 1}, {"routinePauseChanged", 1}}));
}

// Store changes are read on a worker: the main thread never waits for them, and kinds that change
// while a read runs are read next, so a read that began before a change never has the last word.
TEST_F(AppEnvironmentTest, FollowsTheStoreOffTheMainThreadWithoutLosingAChange) {
  account("acc");
  store.save(conversation("c1", ConversationState::needsYou, start()));
  AppEnvironment& app = makeEnv();
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, release = false;
  onRead = [&] {
    std::unique_lock lock(mutex);
    if (release) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };

  store.save(conversation("c2", ConversationState::needsYou, addSeconds(start(), 60)));
  clock.advance(0.06);
  queue.runReady();  // the notification starts a read and returns
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return held; });  // the read has its values (c1, c2) and is held
  }
  EXPECT_EQ(app.conversations().size(), 1u) << "nothing is swapped in before the read ends";

  // The owner and an agent change things while that read is held.
  store.update<Conversation>("c1", [](Conversation& c) { c.state = ConversationState::waiting; });
  store.save(AgentRecord("a1", "Claude", AgentClient::claudeCode, AgentLevel::draft, "", false));
  clock.advance(0.06);
  queue.runReady();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  app.waitForReloads();

  ASSERT_EQ(app.conversations().size(), 2u);
  EXPECT_EQ(app.conversations()[0].id, "c2");
  EXPECT_EQ(app.conversations()[1].state, ConversationState::waiting);
  ASSERT_EQ(app.agents().size(), 1u);
  EXPECT_EQ(app.needsYouTotal(), 1);

  // What the main loop delivers later finds the values already in.
  QSignalSpy changed(&app, &AppEnvironment::conversationsChanged);
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 0);
}

// Removing a large account in batches while the state follows the store: the state ends as a
// fresh read of the store, with the owner's and an agent's changes made during the removal.
TEST_F(AppEnvironmentTest, FollowsALargeAccountRemoval) {
  account("gone");
  account("kept");
  std::vector<Conversation> list;
  std::vector<Draft> drafts;
  for (int i = 0; i < 700; ++i) {
    const std::string id = "c" + std::to_string(i);
    list.push_back(conversation(id, ConversationState::needsYou, addSeconds(start(), -60.0 * i),
                                i % 7 == 0 ? "kept" : "gone"));
    if (i % 10 == 0)
      drafts.emplace_back("d" + id, id, list.back().accountId, std::vector<Person>{},
                          std::vector<Person>{}, "Re", "draft", std::vector<std::string>{},
                          Actor::user(), clock);
  }
  store.saveAll(list);
  store.saveAll(drafts);
  AppEnvironment& app = makeEnv();
  ASSERT_EQ(app.conversations().size(), 700u);

  localcal::VdirCalendarStore calendars(dir.filePath(QStringLiteral("calendars")).toStdString(),
                                        clock, localcal::VdirCalendarStore::Watching::off);
  AccountConnector::Services services;
  services.secrets = std::make_shared<NoSecrets>();
  services.calendars = &calendars;
  AccountConnector connector(store, registry, services);
  std::thread remover([&] { connector.removeAccount("gone"); });
  // The owner answers one kept conversation and an agent is added while the removal runs.
  store.update<Conversation>("c7", [](Conversation& c) { c.state = ConversationState::waiting; });
  store.save(AgentRecord("a1", "Claude", AgentClient::claudeCode, AgentLevel::draft, "", false));
  for (int i = 0; i < 20; ++i) deliver();
  remover.join();
  deliver();

  std::vector<std::string> ids;
  for (const auto& c : app.conversations()) {
    EXPECT_EQ(c.accountId, "kept");
    ids.push_back(c.id);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(app.conversations()[1].id, "c7");
  EXPECT_EQ(app.conversations()[1].state, ConversationState::waiting);
  EXPECT_EQ(app.draftsByConversation().size(), 10u);  // c0, c70, ... c630
  EXPECT_EQ(app.agents().size(), 1u);
  ASSERT_EQ(app.allAccounts().size(), 1u);
  EXPECT_EQ(app.allAccounts()[0].id, "kept");
}

TEST_F(AppEnvironmentTest, LoadsOnlyVisibleConversationsAndTheNewestDraft) {
  account("acc");
  Conversation past = conversation("past-snooze", ConversationState::needsYou, start());
  past.snoozedUntil = addSeconds(start(), -60);
  Conversation future = conversation("future-snooze", ConversationState::needsYou, start());
  future.snoozedUntil = addSeconds(start(), 3600);
  Conversation archived = conversation("archived", ConversationState::done, start());
  archived.archived = true;
  Conversation trashed = conversation("trashed", ConversationState::fyi, start());
  trashed.trashed = true;
  store.saveAll(std::vector<Conversation>{past, future, archived, trashed});
  Draft older("d1", std::string("past-snooze"), "acc", {}, {}, "s", "older", {}, Actor::user(),
              clock);
  clock.advance(5);
  Draft newer("d2", std::string("past-snooze"), "acc", {}, {}, "s", "newer", {}, Actor::user(),
              clock);
  store.saveAll(std::vector<Draft>{older, newer});
  deliver();

  AppEnvironment& app = makeEnv();
  ASSERT_EQ(app.conversations().size(), 1u);
  EXPECT_EQ(app.conversations()[0].id, "past-snooze");
  EXPECT_EQ(app.draftsByConversation().at("past-snooze").body, "newer");
}

TEST_F(AppEnvironmentTest, BadgeCountsYourTurnAndUntimedTodayItems) {
  account("acc");
  for (int i = 0; i < 3; ++i)
    store.save(conversation("n" + std::to_string(i), ConversationState::needsYou, start()));
  store.save(conversation("w", ConversationState::waiting, start()));
  store.save(todayItem("t1", start()));
  store.save(todayItem("t2", start()));
  store.save(todayItem("timed", start(), addSeconds(start(), 3600)));
  deliver();

  AppEnvironment& app = makeEnv();
  EXPECT_EQ(badge.calls.back(), 5);
  EXPECT_EQ(app.timelineItems().size(), 1u);
  EXPECT_EQ(app.todayItems().size(), 2u);

  store.updateSettings([](AppSettings& s) { s.dockBadge = false; });
  deliver();
  EXPECT_EQ(badge.calls.back(), std::nullopt);

  store.updateSettings([](AppSettings& s) { s.dockBadge = true; });
  store.remove<TodayItem>("t1");
  store.remove<TodayItem>("t2");
  for (int i = 0; i < 3; ++i) store.remove<Conversation>("n" + std::to_string(i));
  deliver();
  EXPECT_EQ(badge.calls.back(), std::nullopt);
}

TEST_F(AppEnvironmentTest, ClockMovesEverySecondOnlyWhileSomethingIsLive) {
  AppEnvironment& app = makeEnv();
  QSignalSpy nowSpy(&app, &AppEnvironment::nowChanged);
  const Date created = app.now();
  for (int i = 0; i < 19; ++i) {
    clock.advance(1);
    app.tick();
  }
  EXPECT_EQ(app.now(), created);
  clock.advance(1);
  app.tick();  // 20 s since the last slow tick
  EXPECT_EQ(app.now(), clock.now());
  EXPECT_EQ(nowSpy.count(), 1);

  // A toast makes the present move on every tick; it goes on the tick its expiry equals.
  app.ui()->setTransientToast(
      TransientToast::make(QStringLiteral("Moved."), std::nullopt, addSeconds(clock.now(), 2)));
  clock.advance(1);
  app.tick();
  EXPECT_EQ(app.now(), clock.now());
  EXPECT_TRUE(app.ui()->transientToast());
  clock.advance(1);
  app.tick();
  EXPECT_FALSE(app.ui()->transientToast());
  EXPECT_EQ(nowSpy.count(), 3);
}

// A data folder taken away while Norl runs: the window says so above its toast, whatever toast
// comes and goes (an agent's message counting down, which cannot be sent while nothing can be
// saved, included), for as long as it is away; once it is back (seen on the clock's tick) the
// notice goes and changes are saved again.
TEST_F(AppEnvironmentTest, ADataFolderTakenAwayIsToldUntilItIsBack) {
  const std::filesystem::path folder = dir.filePath(QStringLiteral("Norl")).toStdString();
  const std::filesystem::path away = dir.filePath(QStringLiteral("Norl moved")).toStdString();
  std::filesystem::create_directories(folder);
  NorlStore fileStore((folder / "norl.sqlite").string(), queue);
  // An agent's message in its undo window, which cannot be marked sending once nothing is saved.
  Draft draft("d1", std::nullopt, "acc", {Person("", "x@example.net")}, {}, "s", "b", {},
              Actor::agent("a1", "Ada"), clock);
  fileStore.save(OutboxItem("o1", draft, Actor::agent("a1", "Ada"), addSeconds(clock.now(), 10),
                            OutboxStatus::waiting, std::nullopt, clock));
  AppEnvironment::Options options;
  options.clock = &clock;
  options.servicesChanged = &services;
  options.badge = &badge;
  options.urlOpener = &opener;
  AppEnvironment app(fileStore, registry, options);
  ShellState shell;
  shell.setEnv(&app);
  QSignalSpy toastSpy(&shell, &ShellState::toastChanged);
  const QString notice = QString::fromUtf8(NorlStore::fileGoneSentence);
  ASSERT_EQ(shell.toastKind(), QStringLiteral("sending"));

  std::filesystem::rename(folder, away);
  EXPECT_FALSE(fileStore.setValue(std::string("v"), "k"));
  queue.runReady();
  EXPECT_EQ(shell.notice(), notice) << "above the countdown that cannot end";
  EXPECT_EQ(shell.toastKind(), QStringLiteral("sending"));
  EXPECT_GE(toastSpy.count(), 1);

  app.showPlainToast(QStringLiteral("Moved."));
  EXPECT_EQ(shell.notice(), notice);
  for (int i = 0; i < 30; ++i) {
    clock.advance(1);
    app.tick();
  }
  EXPECT_EQ(shell.notice(), notice) << "still there after the toast went";

  std::filesystem::rename(away, folder);
  clock.advance(1);
  app.tick();
  queue.runReady();
  EXPECT_EQ(shell.notice(), QString());
  EXPECT_TRUE(fileStore.setValue(std::string("v"), "k"));
}

// A disk with no room left is told in the owner's words where the data folder's notice stands,
// as soon as any write finds it (not only when the owner acts, and never in SQLite's words), an
// action of the owner's that fails says the same, and the notice goes once there is room again.
TEST_F(AppEnvironmentTest, AFullDiskIsToldInTheOwnersWordsUntilThereIsRoom) {
  test::SmallDisk disk(16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  NorlStore fileStore((disk.path() / "norl.sqlite").string(), queue);
  fileStore.save(conversation("c1", ConversationState::needsYou, clock.now(), "acc"));
  AppEnvironment::Options options;
  options.clock = &clock;
  options.servicesChanged = &services;
  options.badge = &badge;
  options.urlOpener = &opener;
  AppEnvironment app(fileStore, registry, options);
  ShellState shell;
  shell.setEnv(&app);
  const QString notice = QString::fromUtf8(NorlStore::diskFullSentence);

  disk.fill();
  // A background write (a sync's) finds it first.
  Conversation big = conversation("c2", ConversationState::needsYou, clock.now());
  big.snippet = std::string(256 << 10, 'x');
  EXPECT_THROW(fileStore.save(big), StoreError);
  queue.runReady();
  EXPECT_EQ(shell.notice(), notice);
  EXPECT_FALSE(shell.notice().contains(QStringLiteral("SQLite")));

  app.reportError(StoreError::sqlite(kDiskFull));
  EXPECT_EQ(shell.toastText(), notice) << "an action that fails says it the same way";

  disk.free();
  clock.advance(1);
  app.tick();
  queue.runReady();
  EXPECT_EQ(shell.notice(), QString());
}

TEST_F(AppEnvironmentTest, FirstRunOnlyWithoutMailAccountsBeforeOnboarding) {
  account("local", AccountKind::local);
  deliver();
  EXPECT_TRUE(makeEnv().ui()->firstRunActive());
  EXPECT_TRUE(env->accounts().empty());
  EXPECT_EQ(env->allAccounts().size(), 1u);
  account("g", AccountKind::google);
  deliver();
  EXPECT_FALSE(makeEnv().ui()->firstRunActive());
}

TEST_F(AppEnvironmentTest, ServicesChangesRaiseTheRevision) {
  AppEnvironment& app = makeEnv();
  services.post();
  services.post();
  deliver();
  EXPECT_EQ(app.servicesRevision(), 2);
}

TEST_F(AppEnvironmentTest, SnapshotRunFollowsNothingAndKeepsItsPresent) {
  account("acc");
  deliver();
  AppEnvironment& app = makeEnv(/*snapshot=*/true);
  const Date frozen = app.present();
  EXPECT_TRUE(badge.calls.empty());
  store.save(conversation("late", ConversationState::needsYou, start()));
  services.post();
  clock.advance(3600);
  deliver();
  EXPECT_TRUE(app.conversations().empty());
  EXPECT_EQ(app.servicesRevision(), 0);
  EXPECT_EQ(app.present(), frozen);
  EXPECT_EQ(app.timeLabel(UIState::toDateTime(addSeconds(frozen, -3600))), QStringLiteral("9:00"));
  app.reload({{"conversation"}});
  EXPECT_EQ(app.conversations().size(), 1u);
}

}  // namespace
}  // namespace norl
