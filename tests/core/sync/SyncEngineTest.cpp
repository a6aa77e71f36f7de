/*
 * Tests the engine that keeps mail, calendars, sources, snoozes and the outbox up to date.
 * Scripted fakes stand behind the registry's factories, and a manual timer replaces real waiting.
 * Some tests call one pass directly and check the delay it returns and what it wrote to the store;
 * others start the loops, wait until the expected number sleep on the timer, then advance it or
 * wake them. Passes started as loops run on other threads, so tests must wait for a call or a
 * sleeper before they read results.
 */
#include "core/sync/SyncEngine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>

#include "core/models/Conversation.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"
#include "core/support/ZoneLink.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/MainQueue.h"
#include "core/util/ThreadPriority.h"
#include "core/workspace/Workspace.h"

namespace norl {
namespace {

constexpr auto kWait = std::chrono::seconds(10);  // safety net only; nothing sleeps this long

// What a fake provider raises on its next calls (nothing when the script runs out).
class Script {
 public:
  void push(std::function<void()> step) {
    std::lock_guard lock(m_);
    steps_.push_back(std::move(step));
  }
  void pushError(const ProviderError& e) {
    push([e] { throw e; });
  }
  // Runs the next step and counts the call.
  void call() {
    // The step is moved out under the lock and run after it is released. A step may block for a
    // long time or push further steps, and the test must still be able to read the count
    // meanwhile.
    std::function<void()> step;
    {
      std::lock_guard lock(m_);
      // Counted before the step runs, so a call that throws or blocks counts as well. Reaching n
      // calls means the nth has begun, not that it has finished.
      ++calls_;
      cv_.notify_all();
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (step) step();
  }
  int calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  // Gives up after kWait and returns false, so a loop that never calls makes the test fail instead
  // of hang.
  bool awaitCalls(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kWait, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  int calls_ = 0;
};

class FakeMail : public MailProvider {
 public:
  explicit FakeMail(std::string id) : id_(std::move(id)) {}
  std::string accountId() const override { return id_; }
  void sync(NorlStore&, bool full, std::stop_token) override {
    {
      std::lock_guard lock(m_);
      // Recorded before the script can throw, so failed passes also leave a flag and the number of
      // flags equals the number of syncs begun.
      fulls.push_back(full);
    }
    script.call();
  }
  void loadMessages(const Conversation&, NorlStore&) override {}
  Message send(const Draft&, NorlStore&) override { return {}; }
  void apply(const RemoteMailChange&, const Conversation&, NorlStore&,
             std::stop_token = {}) override {}
  std::vector<std::string> serverSearch(std::string_view, NorlStore&) override { return {}; }
  std::vector<bool> fullFlags() {
    std::lock_guard lock(m_);
    return fulls;
  }
  Script script;

 private:
  std::string id_;
  std::mutex m_;
  std::vector<bool> fulls;
};

class FakeCalendar : public CalendarProvider {
 public:
  // The id is fixed whatever account the fake serves; the fixture finds calendars by its map key,
  // not by this value.
  std::string accountId() const override { return "a"; }
  void sync(NorlStore&, std::stop_token) override { script.call(); }
  void respond(const Event&, InviteResponse, NorlStore&) override {}
  Event save(const Event& e, bool, NorlStore&) override { return e; }
  void remove(const Event&, NorlStore&) override {}
  Script script;
};

class FakeSource : public SourceProvider {
 public:
  FakeSource(SourceKind kind, double delay) : kind_(kind), delay_(delay) {}
  SourceKind kind() const override { return kind_; }
  // A step that throws leaves before the delay is returned, so the engine must then choose the
  // wait itself.
  double poll(NorlStore&, std::stop_token) override {
    script.call();
    return delay_;
  }
  void markDone(const TodayItem&, NorlStore&) override {}
  Script script;

 private:
  SourceKind kind_;
  double delay_;
};

// Holds everything an engine borrows. Tests create the engine as a local, so it is destroyed
// before the fixture's members and its loops cannot outlive the store, timer or fakes.
struct Engine : ::testing::Test {
  ManualLoopTimer timer{dateFromSeconds(1'714'000'000)};
  // Must stay above queue, and queue above store, because each is handed to the next at
  // construction and members are destroyed in reverse order.
  FixedClock queueClock{dateFromSeconds(0)};
  ManualMainQueue queue{queueClock};
  NorlStore store{":memory:", queue};
  ProviderRegistry registry;
  std::map<std::string, std::shared_ptr<FakeMail>> mail;
  std::map<std::string, std::shared_ptr<FakeCalendar>> calendars;
  std::vector<std::shared_ptr<FakeSource>> sources;
  std::vector<std::string> chores;
  std::mutex choresMutex;
  Script outbox;

  void SetUp() override {
    // The factories search the maps when they are called, not now, so a test may add accounts or
    // change the sources after SetUp. An id without a fake gives a null provider.
    registry.makeMail = [this](const Account& a) -> std::shared_ptr<MailProvider> {
      auto it = mail.find(a.id);
      return it == mail.end() ? nullptr : it->second;
    };
    registry.makeCalendars = [this](const Account& a) {
      std::vector<std::shared_ptr<CalendarProvider>> out;
      if (auto it = calendars.find(a.id); it != calendars.end()) out.push_back(it->second);
      return out;
    };
    registry.makeSources = [this](const AppSettings&) {
      // Hands out the same shared fakes each time, so their call counts continue across restarts
      // of the loops.
      return std::vector<std::shared_ptr<SourceProvider>>(sources.begin(), sources.end());
    };
  }

  SyncChores recordingChores() {
    // Each chore below copies this lambda, because the local one is gone once the function
    // returns. It locks because chores may run on the engine's threads while the test reads the
    // list.
    auto note = [this](const char* name) {
      std::lock_guard lock(choresMutex);
      chores.push_back(name);
    };
    return SyncChores{
        .recoverInterruptedSends = [note] { note("recover"); },
        .processOutbox = [this] { outbox.call(); },
        .backfillWhoseTurn =
            [note](std::stop_token) {
              note("backfill");
              return false;
            },
        .returnWaiting = [note](Date, std::stop_token) { note("returnWaiting"); },
        .expireTimelineItems = [note](Date, const icu::Calendar&) { note("expire"); },
        .sendPendingChanges = nullptr,
    };
  }

  // Saving an id again also replaces its fakes, but a provider the registry has already cached
  // stays in use until forget is called.
  Account addAccount(const std::string& id, AccountKind kind = AccountKind::google,
                     bool withProviders = true) {
    // The date is the number of accounts already stored, so accounts added one after another get
    // 0, 1, 2 and so on.
    Account a(id, kind, id + "@example.com", id, AccountColor::work, AccountStatus::ok,
              dateFromSeconds(static_cast<double>(store.all<Account>().size())));
    store.save(a);
    if (withProviders) {
      mail[id] = std::make_shared<FakeMail>(id);
      calendars[id] = std::make_shared<FakeCalendar>();
    }
    return a;
  }

  // Returns a copy as the store has it at that moment. The account must exist, since the result is
  // dereferenced unchecked.
  Account stored(const std::string& id) { return *store.get<Account>(id); }
};

// ---- Below the window ----

// The sync loops (mail, calendars, sources, the outbox) run below the window's thread, whichever
// thread started the engine; that thread keeps its own priority.
TEST_F(Engine, LoopsRunBelowTheWindowsPriority) {
  addAccount("g");
  sources = {std::make_shared<FakeSource>(SourceKind::github, 120)};
  std::mutex m;
  std::map<std::string, ThreadScheduling> seen;
  auto note = [&](const std::string& what) {
    // The name is copied because the parameter ends when note returns, before the step runs. The
    // mutex and the map can be taken by reference as they are declared before the engine.
    return [&, what] {
      // Read from the system's own record of the thread.
      const ThreadScheduling s = threadScheduling(currentThreadId());
      std::lock_guard g(m);
      seen[what] = s;
    };
  };
  mail["g"]->script.push(note("mail"));
  calendars["g"]->script.push(note("calendar"));
  sources[0]->script.push(note("source"));
  outbox.push(note("outbox"));
  SyncEngine engine(store, registry, recordingChores(), timer);
  engine.start();
  // Each loop must have begun its first call before the stop, or a loop could end without having
  // recorded its thread.
  ASSERT_TRUE(mail["g"]->script.awaitCalls(1));
  ASSERT_TRUE(calendars["g"]->script.awaitCalls(1));
  ASSERT_TRUE(sources[0]->script.awaitCalls(1));
  ASSERT_TRUE(outbox.awaitCalls(1));
  // A call is counted before its step has run, so the stop is also what ensures that all four
  // notes are written before seen is read without the lock.
  engine.stop();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& [what, s] : seen) {
    EXPECT_EQ(s.nice, backgroundNice()) << what;
    EXPECT_EQ(s.policy, SCHED_OTHER) << what;
  }
  // On Linux the process id is also the thread id of the main thread, so this compares the calling
  // thread's nice value with the main thread's.
  EXPECT_EQ(threadScheduling().nice, threadScheduling(static_cast<int>(::getpid())).nice);
  EXPECT_EQ(threadScheduling().policy, SCHED_OTHER);
}

// ---- One pass at a time ----

TEST_F(Engine, MailPassWritesHealthAndPicksItsRate) {
  addAccount("g");
  addAccount("i", AccountKind::icloud);
  SyncEngine engine(store, registry, {}, timer);
  // An old error is planted so that the pass has something to clear; a fresh account would be ok
  // even if the pass wrote nothing.
  store.update<Account>("g", [](Account& a) {
    a.status = AccountStatus::error;
    a.statusDetail = "old";
  });
  EXPECT_EQ(engine.syncMail("g"), 30);
  EXPECT_EQ(mail["g"]->fullFlags(), std::vector<bool>{true});  // no cursor yet: a full pass
  EXPECT_EQ(stored("g").status, AccountStatus::ok);
  EXPECT_EQ(stored("g").statusDetail, std::nullopt);
  EXPECT_EQ(stored("g").lastSyncAt, timer.now());
  // With a cursor stored, the next pass is incremental, so its flag is false.
  store.update<Account>("g", [](Account& a) { a.syncCursor = "42"; });
  engine.setForeground(false);
  // In the background the Google account goes from 30 s to 120 s, while the iCloud account below
  // keeps 60 s in both states.
  EXPECT_EQ(engine.syncMail("g"), 120);
  EXPECT_EQ(mail["g"]->fullFlags(), (std::vector<bool>{true, false}));
  EXPECT_EQ(engine.syncMail("i"), 60);
  engine.setForeground(true);
  EXPECT_EQ(engine.syncMail("i"), 60);
}

// New mail comes before the changes waiting for the server, which go unless the server could
// not be reached; one the server did not take stays in the account's status after a sync that
// went through.
TEST_F(Engine, MailPassSendsWaitingChangesAfterNewMailAndKeepsARefusalInTheStatus) {
  addAccount("g");
  std::vector<std::string> order;
  std::optional<std::string> refused;
  SyncChores chores;
  // Notes how many syncs had begun when the changes were sent. "syncs:1" in the first pass shows
  // the sync came first; sending before it would read "syncs:0".
  chores.sendPendingChanges = [&](const std::string& id, std::stop_token) {
    order.push_back("changes:" + id + " syncs:" + std::to_string(mail["g"]->fullFlags().size()));
    return refused;
  };
  SyncEngine engine(store, registry, std::move(chores), timer);
  EXPECT_EQ(engine.syncMail("g"), 30);
  EXPECT_EQ(order, std::vector<std::string>{"changes:g syncs:1"});
  EXPECT_EQ(stored("g").status, AccountStatus::ok);

  refused = "The server did not take a change to “Lunch”: no.";
  // Moves the clock so that the lastSyncAt check cannot be met by the value the first pass wrote.
  // A refused change still counts as a completed sync.
  timer.advance(10);
  engine.syncMail("g");
  EXPECT_EQ(stored("g").status, AccountStatus::error);
  EXPECT_EQ(stored("g").statusDetail, refused);
  EXPECT_EQ(stored("g").lastSyncAt, timer.now());

  // Out of reach: nothing is tried; a server fault on the sync still lets the changes go.
  order.clear();
  mail["g"]->script.pushError(ProviderError::offline("down"));
  EXPECT_EQ(engine.syncMail("g"), SyncEngine::kOfflineDelay);
  EXPECT_TRUE(order.empty());
  mail["g"]->script.pushError(ProviderError::failedForNow("Google returned 503: busy"));
  engine.syncMail("g");
  // The fourth sync: two that went through, the one that was offline, and this one with the server
  // fault.
  EXPECT_EQ(order, std::vector<std::string>{"changes:g syncs:4"});
}

TEST_F(Engine, MailErrorsTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One row is one mail pass. The errors are thrown by successive syncs within it, and syncs
  // beyond the list succeed, so syncs tells whether the pass tried again. An expired cursor earns
  // one second try in the same pass; a second expiry is reported like any other error.
  struct Row {
    const char* name;
    std::vector<ProviderError> errors;
    // For a rate limit this is the server's wait but at least 5 s: 2 gives 5, 90 gives 90, NaN
    // becomes 0 and gives 5, and 1e300 is held at 86400.
    double delay;
    AccountStatus status;
    // "kept" here means the pass did not touch the text planted before it, while nullopt means a
    // good pass cleared it.
    std::optional<std::string> detail;
    int syncs;
  } rows[] = {
      {"cursor expired, then fine",
       {ProviderError::cursorExpired()},
       30,
       AccountStatus::ok,
       std::nullopt,
       2},
      {"cursor expired twice",
       {ProviderError::cursorExpired(), ProviderError::cursorExpired()},
       30,
       AccountStatus::error,
       "Sync cursor expired",
       2},
      {"cursor expired, then offline",
       {ProviderError::cursorExpired(), ProviderError::offline("x")},
       30,
       AccountStatus::ok,
       "kept",
       2},
      {"needs sign-in",
       {ProviderError::needsSignIn("Token revoked")},
       30,
       AccountStatus::needsSignIn,
       "Token revoked",
       1},
      {"offline leaves the status",
       {ProviderError::offline("No route")},
       30,
       AccountStatus::ok,
       "kept",
       1},
      {"short rate limit waits 5",
       {ProviderError::rateLimited(2)},
       5,
       AccountStatus::error,
       "Rate limited, retry in 2 s",
       1},
      {"long rate limit waits it",
       {ProviderError::rateLimited(90)},
       90,
       AccountStatus::error,
       "Rate limited, retry in 90 s",
       1},
      {"NaN wait",
       {ProviderError::rateLimited(nan)},
       5,
       AccountStatus::error,
       "Rate limited, retry in 0 s",
       1},
      {"huge wait is bounded",
       {ProviderError::rateLimited(1e300)},
       86400,
       AccountStatus::error,
       "Rate limited, retry in 86400 s",
       1},
      {"failed",
       {ProviderError::failed("Gmail said no")},
       30,
       AccountStatus::error,
       "Gmail said no",
       1},
  };
  for (const Row& r : rows) {
    mail.clear();
    addAccount("a");
    // Planted so that leaving the detail alone can be told from clearing it; with no text both
    // would look the same.
    store.update<Account>("a", [](Account& a) { a.statusDetail = "kept"; });
    for (const auto& e : r.errors) mail["a"]->script.pushError(e);
    SyncEngine engine(store, registry, {}, timer);
    EXPECT_EQ(engine.syncMail("a"), r.delay) << r.name;
    EXPECT_EQ(stored("a").status, r.status) << r.name;
    EXPECT_EQ(stored("a").statusDetail, r.detail) << r.name;
    EXPECT_EQ(mail["a"]->script.calls(), r.syncs) << r.name;
    // The rows share one registry and one id. Without this the next row would get the cached fake
    // of this row, whose script is used up, and its own errors would never be thrown.
    registry.forget("a");
  }
}

TEST_F(Engine, OtherErrorTypesAreReportedByTheirOwnText) {
  addAccount("a");
  // Not a ProviderError: the pass must catch it as well, since an exception that leaves a loop's
  // thread would end the process.
  mail["a"]->script.push([] { throw std::runtime_error("disk full"); });
  LogCapture log;
  SyncEngine engine(store, registry, {}, timer);
  EXPECT_EQ(engine.syncMail("a"), 30);
  EXPECT_EQ(stored("a").statusDetail, "disk full");
  EXPECT_TRUE(log.contains("Mail sync failed for a: disk full"));
}

TEST_F(Engine, AccountsThatCannotSyncWaitWithoutCallingProviders) {
  addAccount("signin");
  store.update<Account>("signin", [](Account& a) { a.status = AccountStatus::needsSignIn; });
  addAccount("noprovider", AccountKind::google, false);
  SyncEngine engine(store, registry, {}, timer);
  // Only 60 s, so an account that has signed in again is picked up within a minute, without a
  // provider call in the meantime.
  EXPECT_EQ(engine.syncMail("signin"), 60);
  EXPECT_EQ(engine.syncCalendars("signin"), 60);
  EXPECT_EQ(mail["signin"]->script.calls(), 0);
  EXPECT_EQ(calendars["signin"]->script.calls(), 0);
  // With no provider, or no account row, a mail pass has nothing to do and waits an hour. The
  // calendar pass for a removed account stays at 60 s.
  EXPECT_EQ(engine.syncMail("noprovider"), 3600);
  EXPECT_EQ(engine.syncMail("removed"), 3600);
  EXPECT_EQ(engine.syncCalendars("removed"), 60);
}

TEST_F(Engine, CalendarSignInFailureStopsTheNextMailPass) {
  addAccount("a");
  calendars["a"]->script.pushError(ProviderError::needsSignIn("Calendar token revoked"));
  LogCapture log;
  SyncEngine engine(store, registry, {}, timer);
  EXPECT_EQ(engine.syncCalendars("a"), 60);
  EXPECT_EQ(stored("a").status, AccountStatus::needsSignIn);
  EXPECT_EQ(stored("a").statusDetail, "Calendar token revoked");
  EXPECT_TRUE(log.contains("Calendar sync failed for a: Needs sign-in: Calendar token revoked"));
  // Both passes share the account's status, so the mail pass sees the calendar's sign-in failure
  // and returns before it reaches the provider.
  EXPECT_EQ(engine.syncMail("a"), 60);
  EXPECT_EQ(mail["a"]->script.calls(), 0);
  // A calendar pass that fails for a while, or succeeds, does not touch the status.
  store.update<Account>("a", [](Account& a) { a.status = AccountStatus::ok; });
  calendars["a"]->script.pushError(ProviderError::failedForNow("Google returned 503: busy"));
  // Two errors for three passes: the first meets the 503, the second the lost connection, and the
  // third finds the script empty and succeeds.
  calendars["a"]->script.pushError(ProviderError::offline("down"));
  EXPECT_EQ(engine.syncCalendars("a"), 60);
  EXPECT_EQ(engine.syncCalendars("a"), 60);
  EXPECT_EQ(engine.syncCalendars("a"), 60);
  EXPECT_EQ(stored("a").status, AccountStatus::ok);
}

// A calendar the server will not give is on the account's row, through the mail passes that go
// well meanwhile, until a calendar pass reads every calendar again; it never hides what a mail
// pass or a refused change says.
TEST_F(Engine, ACalendarThatCannotBeReadIsToldUntilItIsReadAgain) {
  addAccount("a");
  SyncEngine engine(store, registry, {}, timer);
  const std::string unread = "The calendar Team could not be synced: Google returned 400: no";
  calendars["a"]->script.pushError(ProviderError::failed(unread));
  engine.syncCalendars("a");
  EXPECT_EQ(stored("a").status, AccountStatus::error);
  EXPECT_EQ(stored("a").statusDetail, unread);
  timer.advance(30);
  // This mail pass succeeds and moves lastSyncAt, yet must not write ok over the calendar's error,
  // so success of the mail alone does not decide the status.
  engine.syncMail("a");
  EXPECT_EQ(stored("a").status, AccountStatus::error);
  EXPECT_EQ(stored("a").statusDetail, unread);
  EXPECT_EQ(stored("a").lastSyncAt, timer.now());
  // The script is empty again, so this pass reads the calendars and clears the error it had set,
  // without waiting for a mail pass.
  engine.syncCalendars("a");
  EXPECT_EQ(stored("a").status, AccountStatus::ok);
  EXPECT_EQ(stored("a").statusDetail, std::nullopt);
  engine.syncMail("a");
  EXPECT_EQ(stored("a").status, AccountStatus::ok);

  // A failed mail pass says more.
  mail["a"]->script.pushError(ProviderError::failed("IMAP NO: down for maintenance"));
  engine.syncMail("a");
  calendars["a"]->script.pushError(ProviderError::failed(unread));
  // The account already shows the mail failure, so the calendar error must not replace its text.
  engine.syncCalendars("a");
  EXPECT_EQ(stored("a").statusDetail, "IMAP NO: down for maintenance");
}

// Access revoked while a mail pass runs (met by the calendars, or by the changes that go after
// new mail): the pass that met it leaves the account signed out, not "ok" until the next pass.
TEST_F(Engine, ASignInRevokedMidPassIsToldInThatPass) {
  addAccount("a");
  SyncChores chores;
  bool revokeInReplay = false;
  chores.sendPendingChanges = [&](const std::string& id, std::stop_token) {
    if (revokeInReplay)
      store.update<Account>(id, [](Account& a) {
        a.status = AccountStatus::needsSignIn;
        a.statusDetail = "Google sign-in expired or was revoked";
      });
    return std::optional<std::string>();
  };
  SyncEngine engine(store, registry, std::move(chores), timer);
  // The step runs inside syncMail and calls syncCalendars on the same thread. The engine must not
  // hold a lock across the provider call that the calendar pass also needs, or this would
  // deadlock.
  mail["a"]->script.push([&] {
    calendars["a"]->script.pushError(ProviderError::needsSignIn("Calendar token revoked"));
    engine.syncCalendars("a");
  });
  engine.syncMail("a");
  // The mail sync itself succeeded. Writing ok from what the pass knew at its start would wipe out
  // the status the calendar pass stored during it.
  EXPECT_EQ(stored("a").status, AccountStatus::needsSignIn);
  EXPECT_EQ(stored("a").statusDetail, "Calendar token revoked");

  // Needed for the second half: an account that still needs sign-in would be skipped and the
  // changes never reached.
  store.update<Account>("a", [](Account& a) { a.status = AccountStatus::ok; });
  revokeInReplay = true;
  // This time the revocation comes after the sync, from the chore. The chore reports no refusal,
  // so the pass can learn of it only from the stored status.
  engine.syncMail("a");
  EXPECT_EQ(stored("a").status, AccountStatus::needsSignIn);
  EXPECT_EQ(stored("a").statusDetail, "Google sign-in expired or was revoked");
}

TEST_F(Engine, SourcePassDelays) {
  SyncEngine engine(store, registry, {}, timer);
  FakeSource github(SourceKind::github, 120);
  EXPECT_EQ(engine.pollSource(github), 120);
  LogCapture log;
  github.script.pushError(ProviderError::failed("Bad credentials"));
  // A plain failure waits 300 s instead of the source's own 120 s, while being offline is tried
  // again after 30 s.
  EXPECT_EQ(engine.pollSource(github), 300);
  EXPECT_TRUE(log.contains("github poll failed: Bad credentials"));
  github.script.pushError(ProviderError::offline("x"));
  EXPECT_EQ(engine.pollSource(github), 30);
  github.script.pushError(ProviderError::rateLimited(2));
  // The same bounds as for mail: a wait of 2 s is raised to 5, and 600 is taken as it is.
  EXPECT_EQ(engine.pollSource(github), 5);
  github.script.pushError(ProviderError::rateLimited(600));
  EXPECT_EQ(engine.pollSource(github), 600);
  FakeSource spinning(SourceKind::slack, 0),
      broken(SourceKind::slack, std::numeric_limits<double>::quiet_NaN());
  // A source that asks for 0 s is held to 1 s so its loop cannot spin. A NaN delay cannot be slept
  // on and gets the 300 s used for failures.
  EXPECT_EQ(engine.pollSource(spinning), 1);
  EXPECT_EQ(engine.pollSource(broken), 300);
}

TEST_F(Engine, WakeSnoozedBringsBackOnlyDueConversations) {
  const Date now = timer.now();
  // Every conversation starts with a sort rule, a kind label and a waiting date, so the checks can
  // tell cleared fields from ones that were never set.
  auto convo = [&](const std::string& id, ConversationState state, std::optional<Date> until) {
    Conversation c(id, "a", "t" + id, "S", {}, "", dateFromSeconds(1), false, state,
                   Actor::rule("Norl"), {}, false, 1, false);
    c.snoozedUntil = until;
    c.sortRule = "noReply";
    c.kindLabel = "Automatic";
    c.waitingSince = dateFromSeconds(5);
    return c;
  };
  Conversation plain = convo("due", ConversationState::fyi, addSeconds(now, -1));
  Conversation withReason = convo("reason", ConversationState::waiting, addSeconds(now, -1));
  withReason.reason = "Check on the contract";
  withReason.archived = true;
  // Ends exactly now, which already counts as due. It is in the needsYou state from the start, so
  // only part of the reset applies to it.
  Conversation stillYours = convo("yours", ConversationState::needsYou, now);
  Conversation later = convo("later", ConversationState::fyi, addSeconds(now, 86400));
  store.saveAll(std::vector<Conversation>{plain, withReason, stillYours, later});

  SyncEngine engine(store, registry, {}, timer);
  engine.wakeSnoozed();

  const Conversation due = *store.get<Conversation>("due");
  EXPECT_EQ(due.state, ConversationState::needsYou);
  EXPECT_TRUE(due.unread);
  EXPECT_EQ(due.snoozedUntil, std::nullopt);
  // The stock reason is filled in only where there was none; the conversation below keeps its own.
  EXPECT_EQ(due.reason, "You asked to see it again");
  EXPECT_EQ(due.sortRule, std::nullopt);
  // The kind label and waiting date go because the state changed from fyi to needsYou.
  EXPECT_EQ(due.kindLabel, std::nullopt);
  EXPECT_EQ(due.waitingSince, std::nullopt);
  EXPECT_EQ(due.stateSetBy, Actor::rule("Norl"));

  const Conversation kept = *store.get<Conversation>("reason");
  EXPECT_EQ(kept.reason, "Check on the contract");
  EXPECT_EQ(kept.state, ConversationState::needsYou);
  EXPECT_TRUE(kept.archived);  // archiving is the owner's, not the snooze's

  const Conversation yours = *store.get<Conversation>("yours");
  EXPECT_EQ(yours.sortRule, std::nullopt);  // cleared with the reason it got
  EXPECT_EQ(yours.kindLabel, "Automatic");  // stays: it was already Your turn
  EXPECT_EQ(yours.waitingSince, dateFromSeconds(5));

  const Conversation untouched = *store.get<Conversation>("later");
  EXPECT_EQ(untouched.state, ConversationState::fyi);
  EXPECT_EQ(untouched.snoozedUntil, later.snoozedUntil);
  EXPECT_FALSE(untouched.unread);
}

TEST_F(Engine, SnoozePassRunsTheUpkeepWithThePresent) {
  Date seen{};
  SyncChores chores;
  chores.returnWaiting = [&](Date now, std::stop_token) { seen = now; };
  bool expired = false;
  // True only if returnWaiting ran first and both chores got the same instant: seen starts as an
  // empty date and is filled by the first chore.
  chores.expireTimelineItems = [&](Date now, const icu::Calendar&) { expired = now == seen; };
  SyncEngine engine(store, registry, chores, timer);
  EXPECT_EQ(engine.snoozePass(), 30);
  EXPECT_EQ(seen, timer.now());
  EXPECT_TRUE(expired);
}

// The pass after one that finds a snooze ending before the next comes when it ends (never at
// once: one it could not wake is tried again a second later).
TEST_F(Engine, SnoozePassSleepsUntilTheNextSnoozeEnds) {
  SyncEngine engine(store, registry, {}, timer);
  Conversation c("c", "a", "t-c", "S", {}, "", dateFromSeconds(1), false, ConversationState::fyi,
                 Actor::rule("Norl"), {}, false, 1, false);
  c.snoozedUntil = addSeconds(timer.now(), 12);
  store.save(c);
  // The wait is the time to the next snooze's end, kept between 1 s and 30 s: 12 s remain here, so
  // 12 is returned.
  EXPECT_DOUBLE_EQ(engine.snoozePass(), 12);
  timer.advance(11.5);
  // Only 0.5 s remain, which is raised to 1.
  EXPECT_DOUBLE_EQ(engine.snoozePass(), 1);
  timer.advance(0.5);
  // At 11.5 + 0.5 = 12 s the snooze is due; the pass wakes it and, with none left, returns to the
  // usual 30 s.
  EXPECT_EQ(engine.snoozePass(), 30);
  EXPECT_EQ(store.get<Conversation>("c")->state, ConversationState::needsYou);
}

// A quit stops the snooze loop within its pass: once stopped it ends without the rest, and the
// next start's pass does it.
TEST_F(Engine, ASnoozePassAskedToStopLeavesItsWorkToTheNextPass) {
  const Date now = timer.now();
  Conversation due("due", "a", "t-due", "S", {}, "", dateFromSeconds(1), false,
                   ConversationState::fyi, Actor::rule("Norl"), {}, false, 1, false);
  due.snoozedUntil = addSeconds(now, -1);
  store.save(due);
  int chores = 0;
  SyncChores upkeep;
  upkeep.returnWaiting = [&](Date, std::stop_token) { ++chores; };
  upkeep.expireTimelineItems = [&](Date, const icu::Calendar&) { ++chores; };
  SyncEngine engine(store, registry, upkeep, timer);

  std::stop_source quit;
  // Stopped before the pass begins, so the token must be checked ahead of the waking and of both
  // chores.
  quit.request_stop();
  EXPECT_EQ(engine.snoozePass(quit.get_token()), 30);
  EXPECT_EQ(store.get<Conversation>("due")->state, ConversationState::fyi);
  EXPECT_EQ(chores, 0);

  engine.snoozePass();
  EXPECT_EQ(store.get<Conversation>("due")->state, ConversationState::needsYou);
  // One call of each chore, both from the second pass, which gets no stop token.
  EXPECT_EQ(chores, 2);
}

// The owner flew from Berlin to New York while Norl ran: at 18:05 in New York, just past Berlin's
// midnight, a row of 17:00 New York time is still today's and yesterday's is closed.
TEST_F(Engine, TimelineUpkeepEndsTheDayWhereTheOwnerIsNow) {
  testing::ZoneLink zone("Europe/Berlin");
  // In Berlin, an hour ahead of UTC in winter, this is 00:05 on the 17th; in New York, five hours
  // behind, it is 18:05 on the 16th.
  ManualLoopTimer clock{dateFromSeconds(1'797'462'300)};  // 2026-12-16 23:05 UTC
  Workspace workspace(store, registry, clock);
  const auto row = [&](const std::string& id, double at) {
    TodayItem t(id, SourceKind::agent, id, id, "", std::nullopt, "needs", std::nullopt, clock.now(),
                Actor::user());
    t.at = dateFromSeconds(at);
    store.save(t);
  };
  row("evening", 1'797'458'400);            // 17:00 in New York, 23:00 in Berlin
  row("yesterday", 1'797'458'400 - 86400);  // the day before, same hour
  // Uses the workspace's real chores, since the rule for where a day ends is what is being tested.
  SyncEngine engine(store, registry, workspace.syncChores(), clock);
  engine.snoozePass();
  EXPECT_TRUE(store.get<TodayItem>("evening")->resolved) << "Berlin's day is over";
  // Opened again by hand, because the Berlin pass closed it and the next pass must judge it
  // afresh.
  store.update<TodayItem>("evening", [](TodayItem& t) { t.resolved = false; });

  // The workspace and engine are not rebuilt, so the zone has to be looked up at each pass; one
  // remembered from construction would close the row again.
  zone.moveTo("America/New_York");
  engine.snoozePass();
  EXPECT_FALSE(store.get<TodayItem>("evening")->resolved);
  EXPECT_TRUE(store.get<TodayItem>("yesterday")->resolved);
}

// ---- Loops on the manual timer ----

TEST_F(Engine, StartRunsBackfillAndEveryLoopAndTheOutboxRecoversAndSweepsFirst) {
  addAccount("g");
  // A local account gets a calendar loop but no mail loop, and it has no fake providers here.
  addAccount("local", AccountKind::local, false);
  sources = {std::make_shared<FakeSource>(SourceKind::github, 120),
             std::make_shared<FakeSource>(SourceKind::calendar, 300)};
  registry.sweepFiles = [this] {
    std::lock_guard lock(choresMutex);
    chores.push_back("sweep");
  };
  SyncEngine engine(store, registry, recordingChores(), timer);
  engine.start();
  // Seven loops: mail for g, calendars for both accounts, two sources, the outbox and the snoozes.
  // Once all sleep, each has finished its first pass.
  ASSERT_TRUE(timer.awaitSleepers(7));
  // Work handed to upkeep() is not seen among the sleepers, so it is waited for before the chores
  // are counted.
  EXPECT_TRUE(engine.upkeep().waitUntilIdle());
  auto keys = engine.loopKeys();
  EXPECT_EQ(keys, (std::vector<std::string>{"cal.g", "cal.local", "mail.g", "outbox", "snooze",
                                            "source.calendar", "source.github"}));
  {
    std::lock_guard lock(choresMutex);
    // The outbox's first pass has run (its sleeper is there): recovery came before it.
    ASSERT_FALSE(chores.empty());
    EXPECT_EQ(std::count(chores.begin(), chores.end(), "backfill"), 1);
    EXPECT_EQ(std::count(chores.begin(), chores.end(), "recover"), 1);
    EXPECT_EQ(std::count(chores.begin(), chores.end(), "sweep"), 1);
  }
  EXPECT_EQ(outbox.calls(), 1);
  // Sorted waits: the outbox 1, mail and snoozes 30 each, two calendar loops 60 each, GitHub 120
  // and the calendar source 300.
  EXPECT_EQ(timer.remaining(), (std::vector<double>{1, 30, 30, 60, 60, 120, 300}));

  engine.restartAccounts();  // loops that run go on; nothing starts twice
  EXPECT_EQ(engine.loopKeys(), keys);
  EXPECT_EQ(mail["g"]->script.calls(), 1);

  // One second is enough for the outbox alone; the next shortest wait is 30 s, so the mail count
  // must stay at 1.
  timer.advance(1);
  ASSERT_TRUE(outbox.awaitCalls(2));
  ASSERT_TRUE(timer.awaitSleepers(7));
  EXPECT_EQ(mail["g"]->script.calls(), 1);
  {
    std::lock_guard lock(choresMutex);
    EXPECT_EQ(std::count(chores.begin(), chores.end(), "sweep"), 1) << "once a start";
  }
  engine.stop();
  EXPECT_TRUE(engine.loopKeys().empty());
  EXPECT_EQ(timer.sleepers(), 0u);
}

// Recovery asks the servers; a slow one must hold up neither start-up nor the other loops, only
// the outbox's first sending pass.
TEST_F(Engine, StartDoesNotWaitForRecovery) {
  addAccount("g");
  std::promise<void> answer;
  // The chore is stored in a std::function, which needs a copyable target; a shared_future can be
  // copied into it and a plain future cannot.
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> recovering{false};
  SyncChores slow = recordingChores();
  slow.recoverInterruptedSends = [&recovering, answered] {
    recovering = true;
    answered.wait();
  };
  SyncEngine engine(store, registry, slow, timer);
  // Started from another thread so that a start() that blocks is reported after kWait instead of
  // hanging the test.
  auto started = std::async(std::launch::async, [&engine] { engine.start(); });
  if (started.wait_for(kWait) != std::future_status::ready) {
    // Recovery has to be released before leaving: the future from std::async waits for its task
    // when destroyed, so returning with the answer still owed would hang.
    answer.set_value();
    started.wait();
    engine.stop();
    FAIL() << "start() waited for the recovery";
  }
  // Mail runs while recovery is still blocked, which shows that only the outbox waits for it.
  ASSERT_TRUE(mail["g"]->script.awaitCalls(1));
  EXPECT_EQ(outbox.calls(), 0);  // nothing is sent before recovery ends
  answer.set_value();
  ASSERT_TRUE(outbox.awaitCalls(1));
  EXPECT_TRUE(recovering);
  started.wait();
  engine.stop();
}

TEST_F(Engine, ForegroundWakesEveryLoopBackgroundWakesNone) {
  addAccount("g");
  SyncEngine engine(store, registry, {}, timer);
  // Starts the account loops without the outbox, snooze or source loops, so two sleepers are all
  // there is for one account.
  engine.restartAccounts();
  ASSERT_TRUE(timer.awaitSleepers(2));
  engine.setForeground(false);
  EXPECT_EQ(timer.sleepers(), 2u);
  EXPECT_EQ(mail["g"]->script.calls(), 1);
  engine.setForeground(true);
  ASSERT_TRUE(mail["g"]->script.awaitCalls(2));
  ASSERT_TRUE(calendars["g"]->script.awaitCalls(2));
  // Both loops must be asleep again before the next wake, so that the third mail call comes from
  // syncNow and not from the pass still running.
  ASSERT_TRUE(timer.awaitSleepers(2));
  // The background rate applies from the pass after the switch.
  engine.setForeground(false);
  engine.syncNow();
  ASSERT_TRUE(mail["g"]->script.awaitCalls(3));
  ASSERT_TRUE(timer.awaitSleepers(2));
  // The calendar waits 60 s and mail now 120 s. Going to the background changed no sleep under
  // way; the pass that syncNow woke chose the new wait.
  EXPECT_EQ(timer.remaining(), (std::vector<double>{60, 120}));
}

TEST_F(Engine, AnAccountAddedLaterGetsItsLoopsOnRestart) {
  addAccount("a");
  SyncEngine engine(store, registry, {}, timer);
  engine.restartAccounts();
  ASSERT_TRUE(timer.awaitSleepers(2));
  addAccount("b", AccountKind::icloud);
  engine.restartAccounts();
  ASSERT_TRUE(timer.awaitSleepers(4));
  EXPECT_EQ(mail["b"]->script.calls(), 1);
  // The second restart left a's running loops alone; a fresh loop would have synced at once and
  // made this 2.
  EXPECT_EQ(mail["a"]->script.calls(), 1);
  // A removed account keeps its loops, slowed down.
  store.remove<Account>("a");
  engine.syncNow();
  ASSERT_TRUE(mail["b"]->script.awaitCalls(2));
  ASSERT_TRUE(timer.awaitSleepers(4));
  // Mail for a has fallen back to 3600 s as its account is gone. The three 60s are both calendar
  // loops and b's iCloud mail.
  EXPECT_EQ(timer.remaining(), (std::vector<double>{60, 60, 60, 3600}));
}

TEST_F(Engine, RestartingSourcesReplacesTheirLoops) {
  auto github = std::make_shared<FakeSource>(SourceKind::github, 120);
  auto slack = std::make_shared<FakeSource>(SourceKind::slack, 60);
  sources = {github, slack};
  SyncEngine engine(store, registry, {}, timer);
  engine.restartSources();
  ASSERT_TRUE(timer.awaitSleepers(2));
  sources = {github};  // Slack turned off
  // Unlike restartAccounts, this ends the running loops and starts new ones from the current list,
  // which is how a source that was turned off disappears.
  engine.restartSources();
  ASSERT_TRUE(timer.awaitSleepers(1));
  EXPECT_EQ(engine.loopKeys(), std::vector<std::string>{"source.github"});
  EXPECT_EQ(github->script.calls(), 2);  // the new loop polls at once
  // Longer than either source's wait, so a Slack loop left over from before would poll again and
  // show in the count below.
  timer.advance(600);
  ASSERT_TRUE(github->script.awaitCalls(3));
  ASSERT_TRUE(timer.awaitSleepers(1));
  EXPECT_EQ(slack->script.calls(), 1);
}

TEST_F(Engine, ARestartDuringAPollNeverPollsOneSourceTwiceAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // inside is the number of polls running now and most the highest it has reached; two overlapping
  // polls would leave most at 2.
  int inside = 0, most = 0;
  auto slack = std::make_shared<FakeSource>(SourceKind::slack, 60);
  // The first poll stays inside until released, which holds the old loop in its provider call
  // while the restarts come in.
  slack->script.push([&] {
    std::unique_lock lock(m);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --inside;
  });
  // More steps than the one further poll expected, so any surplus poll would be measured for
  // overlap too.
  for (int i = 0; i < 3; ++i)
    slack->script.push([&] {
      std::lock_guard lock(m);
      most = std::max(most, ++inside);
      --inside;
    });
  sources = {slack};
  SyncEngine engine(store, registry, {}, timer);
  engine.restartSources();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return inside == 1; }));
  }
  // Both calls must return while the old poll is still blocked, since release is set only after
  // them. They also must not start a new poll yet.
  engine.restartSources();
  engine.restartSources();
  EXPECT_EQ(slack->script.calls(), 1);
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(slack->script.awaitCalls(2));
  ASSERT_TRUE(timer.awaitSleepers(1));
  // Two restarts lead to one new poll, not two: the first poll and the one after the release make
  // 2.
  EXPECT_EQ(slack->script.calls(), 2);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(engine.loopKeys(), std::vector<std::string>{"source.slack"});
}

TEST_F(Engine, StopAndStartAgainLeakNoLoop) {
  addAccount("g");
  sources = {std::make_shared<FakeSource>(SourceKind::github, 120)};
  {
    SyncEngine engine(store, registry, recordingChores(), timer);
    for (int round = 0; round < 3; ++round) {
      engine.start();
      // Five loops: mail, calendars, GitHub, the outbox and the snoozes. Waiting for all of them
      // makes each round stop loops that are asleep.
      ASSERT_TRUE(timer.awaitSleepers(5));
      engine.stop();
      EXPECT_EQ(timer.sleepers(), 0u);
      EXPECT_TRUE(engine.loopKeys().empty());
    }
    // Leaves the loops running on purpose, so that the destructor has to do the stopping this
    // time.
    engine.start();
    ASSERT_TRUE(timer.awaitSleepers(5));
  }  // destroyed while its loops sleep: the threads are joined
  EXPECT_EQ(timer.sleepers(), 0u);
  // Four starts, one first pass each. The manual clock never moves, so no loop gets a second pass,
  // and a leaked one is ruled out by the sleeper count.
  EXPECT_EQ(mail["g"]->script.calls(), 4);
}

}  // namespace
}  // namespace norl
