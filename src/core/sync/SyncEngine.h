#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <unicode/calendar.h>

#include "core/models/Account.h"
#include "core/sync/BackgroundLoops.h"
#include "core/sync/LoopTimer.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/UpkeepRunner.h"

namespace norl {

class NorlStore;

// The workspace operations the loops call. Each is optional (an empty one is skipped) and must
// not throw; the Workspace supplies them at start-up.
struct SyncChores {
  std::function<void()> recoverInterruptedSends;
  std::function<void()> processOutbox;
  // One batch of the whose-turn backfill; answers whether more is left (see UpkeepRunner).
  std::function<bool(std::stop_token)> backfillWhoseTurn;
  // Reads every conversation: a stop (the program's quit) ends it before it has.
  std::function<void(Date now, std::stop_token stop)> returnWaiting;
  std::function<void(Date now, const icu::Calendar& calendar)> expireTimelineItems;
  // Sends the account's conversation changes that wait for its server (a stop ends it between
  // changes); returns what the account's status must say of a change the server did not take,
  // or nothing.
  std::function<std::optional<std::string>(const std::string& accountId, std::stop_token stop)>
      sendPendingChanges;
};

// Keeps the program current in the background: one loop (thread) per name. "outbox" sends what
// is due, "snooze" brings back snoozed and waiting conversations, "mail." + id and "cal." + id
// sync each account, "source." + kind polls each source. Any sleep is cut short by syncNow().
// The engine writes each mail account's health (status, detail, lastSyncAt) to its record.
class SyncEngine {
 public:
  SyncEngine(NorlStore& store, ProviderRegistry& registry, SyncChores chores,
             LoopTimer& timer = SystemLoopTimer::shared());
  // Stops every loop and waits for the threads.
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Starts every loop, and the whose-turn backfill on a thread of its own (in batches, so a large
  // store's start waits on none of it); the outbox loop first recovers interrupted sends. Returns
  // without waiting on any server or on the store's upkeep.
  void start();
  // Starts the mail and calendar loops of every stored account that has none yet (none for an
  // account stopped by stopAccount).
  void restartAccounts();
  // Before an account's data is removed: cancels its mail and calendar loops and waits for the
  // passes under way, so nothing of the account is written once it returns; its loops do not
  // start again. Also reached through the registry (ProviderRegistry::stopAccount).
  void stopAccount(const std::string& accountId);
  // Replaces all source loops by loops for the sources the current settings call for. A new loop
  // for a source whose old loop is still polling waits for that poll to end.
  void restartSources();
  // Foreground switches mail to its faster rate and wakes every loop at once.
  void setForeground(bool foreground);
  [[nodiscard]] bool isForeground() const;
  // Ends every current sleep, so every sleeping loop runs its next pass now.
  void syncNow();
  // Cancels every loop and the upkeep and waits for the threads (a pass or batch in progress
  // finishes first). start() may be called again afterwards; the upkeep goes on where it stopped.
  void stop();
  // The start's upkeep, for work of the same kind (and for tests to wait on it).
  [[nodiscard]] UpkeepRunner& upkeep() { return upkeep_; }
  // The keys of the running loops.
  [[nodiscard]] std::vector<std::string> loopKeys() const { return loops_.keys(); }

  // One pass of each loop; each returns the seconds until the next pass and never throws.
  double syncMail(const std::string& accountId, std::stop_token stop = {});
  double syncCalendars(const std::string& accountId, std::stop_token stop = {});
  double pollSource(SourceProvider& source, std::stop_token stop = {});
  double snoozePass(std::stop_token stop = {});
  // Brings back conversations whose snooze has ended (only those are read); a stop leaves them
  // for the next pass.
  void wakeSnoozed(std::stop_token stop = {});

  // The wait after a failed pass: a server's wait (at least 5 s), 30 s offline, else normal.
  [[nodiscard]] static double delayAfter(const std::exception& error, double normal);

  static constexpr double kOutboxDelay = 1;
  static constexpr double kSnoozeDelay = 30;
  // The shortest wait for a snooze's end: a pass never spins on one it could not wake.
  static constexpr double kSnoozeLeastDelay = 1;
  static constexpr double kMailForeground = 30;
  static constexpr double kMailBackground = 120;
  static constexpr double kMailICloud = 60;
  static constexpr double kNeedsSignInDelay = 60;
  static constexpr double kGoneDelay = 3600;
  static constexpr double kCalendarDelay = 60;
  static constexpr double kOfflineDelay = 30;
  static constexpr double kMinRateLimitDelay = 5;
  static constexpr double kSourceErrorDelay = 300;

 private:
  double handle(const std::exception& error, const std::string& accountId, double normal);
  // synced: the sync itself went through (lastSyncAt is set, as it is for ok).
  void setStatus(const std::string& accountId, AccountStatus status,
                 std::optional<std::string> detail, bool synced = false);

  NorlStore& store_;
  ProviderRegistry& registry_;
  SyncChores chores_;
  LoopTimer& timer_;
  mutable std::mutex mutex_;
  bool foreground_ = true;
  std::set<std::string> stoppedAccounts_;  // guarded by mutex_
  // What the last calendar pass of an account could not read, told with the account's status
  // (guarded by mutex_).
  std::map<std::string, std::string> calendarTrouble_;
  bool upkeepQueued_ = false;
  UpkeepRunner upkeep_;
  // Last member: destroyed (threads joined) before anything the passes use.
  BackgroundLoops loops_;
};

}  // namespace norl
