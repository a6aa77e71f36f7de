#include "core/sync/SyncEngine.h"
#include "core/util/StopScope.h"

#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/HostZone.h"
#include "core/util/Log.h"

namespace norl {
namespace {

const ProviderError* asProviderError(const std::exception& e) {
  return dynamic_cast<const ProviderError*>(&e);
}

// Runs body; anything it throws becomes a std::exception for handler.
template <class Body, class Handler>
auto guarded(Body&& body, Handler&& handler) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return handler(e);
  } catch (...) {
    return handler(std::runtime_error("Unknown error"));
  }
}

// Whether a failed sync found the server out of reach (or the account signed out): a replay of
// waiting changes would only fail the same way.
bool unreachable(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const ProviderError& e) {
    return e.code() == ProviderErrorCase::offline || e.code() == ProviderErrorCase::needsSignIn;
  } catch (...) {
  }
  return false;
}

void runChore(const std::function<void()>& chore, std::string_view name) {
  if (!chore) return;
  try {
    chore();
  } catch (const std::exception& e) {
    Log::sync.error("%{public}s failed: %{public}s", name, e.what());
  } catch (...) {
    Log::sync.error("%{public}s failed: %{public}s", name, "Unknown error");
  }
}

}  // namespace

SyncEngine::SyncEngine(NorlStore& store, ProviderRegistry& registry, SyncChores chores,
                       LoopTimer& timer)
    : store_(store), registry_(registry), chores_(std::move(chores)), timer_(timer), loops_(timer) {
  registry_.setAccountStopper(this, [this](const std::string& id) { stopAccount(id); });
}

SyncEngine::~SyncEngine() {
  registry_.clearAccountStopper(this);
  stop();
}

void SyncEngine::start() {
  // A store from before the rules were kept has every conversation to go through: a million took
  // minutes, and the loops need none of it first.
  if (chores_.backfillWhoseTurn && !upkeepQueued_) {
    upkeepQueued_ = true;
    upkeep_.add("Whose turn backfill", chores_.backfillWhoseTurn);
  }
  upkeep_.start();
  restartAccounts();
  // Recovery asks the providers' servers, so it runs on the outbox loop's thread (start-up does
  // not wait on the network), before the loop first sends.
  loops_.start("outbox", [this, recovered = false](std::stop_token stop) mutable {
    // A quit ends a send under way on the network (a server that stopped answering, a name that
    // cannot be looked up) rather than waiting for its time-out; the send is recovered next time,
    // as one a quit cut short always is.
    const StopScope stopping(stop);
    if (!std::exchange(recovered, true)) {
      runChore(chores_.recoverInterruptedSends, "Recovering interrupted sends");
      runChore(registry_.sweepFiles, "Removing files of records no longer stored");
    }
    runChore(chores_.processOutbox, "Outbox");
    return kOutboxDelay;
  });
  loops_.start("snooze", [this](std::stop_token stop) { return snoozePass(std::move(stop)); });
  restartSources();
}

void SyncEngine::restartAccounts() {
  for (const Account& account : store_.all<Account>()) {
    const std::string id = account.id;
    // Held while the loops start, so a stop of the account finds them.
    std::lock_guard lock(mutex_);
    if (stoppedAccounts_.contains(id)) continue;
    if (account.kindOf != AccountKind::local)
      loops_.start("mail." + id, [this, id](std::stop_token stop) { return syncMail(id, stop); });
    loops_.start("cal." + id, [this, id](std::stop_token stop) { return syncCalendars(id, stop); });
  }
}

void SyncEngine::stopAccount(const std::string& accountId) {
  {
    std::lock_guard lock(mutex_);
    stoppedAccounts_.insert(accountId);
  }
  loops_.stop({"mail." + accountId, "cal." + accountId});
}

void SyncEngine::restartSources() {
  loops_.cancel("source.");
  std::vector<std::shared_ptr<SourceProvider>> sources;
  try {
    sources = registry_.makeSources(store_.settings());
  } catch (const std::exception& e) {
    Log::sources.error("Sources could not be made: %{public}s", e.what());
  }
  for (const auto& source : sources) {
    if (!source) continue;
    loops_.start("source." + std::string(enumText(source->kind())),
                 [this, source](std::stop_token stop) { return pollSource(*source, stop); });
  }
}

void SyncEngine::setForeground(bool foreground) {
  {
    std::lock_guard lock(mutex_);
    foreground_ = foreground;
  }
  if (foreground) syncNow();
}

bool SyncEngine::isForeground() const {
  std::lock_guard lock(mutex_);
  return foreground_;
}

void SyncEngine::syncNow() {
  loops_.wakeAll();
}

void SyncEngine::stop() {
  upkeep_.stop();
  loops_.stopAll();
}

double SyncEngine::delayAfter(const std::exception& error, double normal) {
  if (const ProviderError* p = asProviderError(error)) {
    if (p->code() == ProviderErrorCase::rateLimited)
      // retryAfter is already clamped to a finite range by ProviderError.
      return std::max(ProviderError::clampRetryAfter(p->retryAfter()), kMinRateLimitDelay);
    if (p->code() == ProviderErrorCase::offline) return kOfflineDelay;
  }
  return normal;
}

double SyncEngine::handle(const std::exception& error, const std::string& accountId,
                          double normal) {
  const ProviderError* p = asProviderError(error);
  if (p && p->code() == ProviderErrorCase::needsSignIn) {
    setStatus(accountId, AccountStatus::needsSignIn, p->message());
    Log::sync.error("Account %{public}s needs sign-in: %{public}s", accountId, p->message());
    return normal;
  }
  if (p && p->code() == ProviderErrorCase::offline) {
    Log::sync.info("Offline, will retry");
    return kOfflineDelay;
  }
  setStatus(accountId, AccountStatus::error, std::string(error.what()));
  Log::sync.error("Mail sync failed for %{public}s: %{public}s", accountId, error.what());
  return delayAfter(error, normal);
}

double SyncEngine::syncMail(const std::string& accountId, std::stop_token stop) {
  const std::optional<Account> account = store_.get<Account>(accountId);
  if (!account) return kGoneDelay;
  if (account->status == AccountStatus::needsSignIn) return kNeedsSignInDelay;
  std::shared_ptr<MailProvider> provider;
  try {
    provider = registry_.mail(*account);
  } catch (const std::exception& e) {
    Log::sync.error("Mail sync failed for %{public}s: %{public}s", accountId, e.what());
  }
  if (!provider) return kGoneDelay;
  double normal = kMailICloud;
  if (account->kindOf != AccountKind::icloud)
    normal = isForeground() ? kMailForeground : kMailBackground;

  // New mail first, so it never waits behind a long replay; the sync keeps what still waits for
  // the server as the owner left it.
  std::exception_ptr failure;
  try {
    try {
      provider->sync(store_, !account->syncCursor.has_value(), stop);
    } catch (const ProviderError& e) {
      if (e.code() != ProviderErrorCase::cursorExpired) throw;
      // Once more in full; a second failure is handled like any other.
      provider->sync(store_, true, stop);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Then the changes waiting for the server, unless it could not be reached at all.
  std::optional<std::string> refused;
  if (chores_.sendPendingChanges && !unreachable(failure)) {
    try {
      refused = chores_.sendPendingChanges(accountId, stop);
    } catch (const std::exception& e) {
      Log::sync.error("Sending changes of %{public}s failed: %{public}s", accountId, e.what());
    }
  }
  // Signed out while the pass ran (access revoked, met by the replay or by the calendars): the
  // account says so from now on, not only after its next pass.
  if (const auto now = store_.get<Account>(accountId);
      now && now->status == AccountStatus::needsSignIn) {
    Log::sync.error("Account %{public}s needs sign-in: %{public}s", accountId,
                    now->statusDetail.value_or(""));
    return normal;
  }
  if (failure) {
    return guarded([&]() -> double { std::rethrow_exception(failure); },
                   [&](const std::exception& e) { return handle(e, accountId, normal); });
  }
  // A change the server did not take stays in the account's status for a while: the owner must
  // not learn of it only from a log.
  std::optional<std::string> calendars;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = calendarTrouble_.find(accountId); it != calendarTrouble_.end())
      calendars = it->second;
  }
  if (refused)
    setStatus(accountId, AccountStatus::error, refused, true);
  else if (calendars)
    setStatus(accountId, AccountStatus::error, calendars, true);
  else
    setStatus(accountId, AccountStatus::ok, std::nullopt);
  return normal;
}

double SyncEngine::syncCalendars(const std::string& accountId, std::stop_token stop) {
  const std::optional<Account> account = store_.get<Account>(accountId);
  if (!account) return kCalendarDelay;
  if (account->status == AccountStatus::needsSignIn) return kCalendarDelay;
  std::vector<std::shared_ptr<CalendarProvider>> providers;
  try {
    providers = registry_.calendars(*account);
  } catch (const std::exception& e) {
    Log::calendar.error("Calendar sync failed for %{public}s: %{public}s", accountId, e.what());
  }
  // A calendar the server will not give (not a passing failure, which the next pass mends) is
  // told on the account's row until a pass reads every calendar again.
  std::optional<std::string> trouble;
  for (const auto& provider : providers) {
    if (!provider) continue;
    guarded([&] { provider->sync(store_, stop); },
            [&](const std::exception& e) {
              const ProviderError* p = asProviderError(e);
              if (p && p->code() == ProviderErrorCase::needsSignIn)
                setStatus(accountId, AccountStatus::needsSignIn, p->message());
              else if (p && p->code() == ProviderErrorCase::failed && !p->temporary() &&
                       !stop.stop_requested())
                trouble = p->message();
              Log::calendar.error("Calendar sync failed for %{public}s: %{public}s", accountId,
                                  e.what());
            });
  }
  std::optional<std::string> told;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = calendarTrouble_.find(accountId); it != calendarTrouble_.end())
      told = it->second;
    if (trouble)
      calendarTrouble_[accountId] = *trouble;
    else
      calendarTrouble_.erase(accountId);
  }
  if (trouble != told) {
    try {
      store_.update<Account>(accountId, [&](Account& a) {
        // Only over good health, or over what this loop said before: signing in again, a failed
        // mail pass and a change the server refused say more, and are kept.
        const bool ours = a.status == AccountStatus::error && told && a.statusDetail == told;
        if (a.status != AccountStatus::ok && !ours) return;
        a.status = trouble ? AccountStatus::error : AccountStatus::ok;
        a.statusDetail = trouble;
      });
    } catch (const std::exception&) {
      // The next pass writes it again.
    }
  }
  return kCalendarDelay;
}

double SyncEngine::pollSource(SourceProvider& source, std::stop_token stop) {
  return guarded(
      [&] {
        const double seconds = source.poll(store_, stop);
        // A source's own answer is trusted within reason: never a spin, never an endless wait.
        if (std::isnan(seconds)) return kSourceErrorDelay;
        return std::clamp(seconds, 1.0, LoopTimer::kMaxWait);
      },
      [&](const std::exception& e) {
        Log::sources.error("%{public}s poll failed: %{public}s", enumText(source.kind()), e.what());
        return delayAfter(e, kSourceErrorDelay);
      });
}

double SyncEngine::snoozePass(std::stop_token stop) {
  guarded([&] { wakeSnoozed(stop); },
          [&](const std::exception& e) {
            Log::sync.error("Snooze pass failed: %{public}s", e.what());
          });
  const Date now = timer_.now();
  if (chores_.returnWaiting && !stop.stop_requested())
    runChore([&] { chores_.returnWaiting(now, stop); }, "Returning waiting");
  if (chores_.expireTimelineItems && !stop.stop_requested()) {
    runChore(
        [&] {
          // The day ends at midnight where the owner is now, not where Norl started.
          HostZone::follow();
          UErrorCode status = U_ZERO_ERROR;
          std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
          if (U_FAILURE(status) || !calendar) throw std::runtime_error("No calendar");
          chores_.expireTimelineItems(now, *calendar);
        },
        "Expiring timeline items");
  }
  // A snooze that ends before the next pass is woken when it ends.
  double delay = kSnoozeDelay;
  if (const std::optional<Date> next = store_.nextWake(NorlStore::Wake::snooze, now))
    delay = std::clamp(toSeconds(*next) - toSeconds(now), kSnoozeLeastDelay, kSnoozeDelay);
  return delay;
}

void SyncEngine::wakeSnoozed(std::stop_token stop) {
  const Date now = timer_.now();
  const auto due = [&](const Conversation& c) { return c.snoozedUntil && *c.snoozedUntil <= now; };
  if (stop.stop_requested()) return;
  std::vector<std::string> ids;
  for (const Conversation& c : store_.conversationsToWake(NorlStore::Wake::snooze, now))
    if (due(c)) ids.push_back(c.id);
  if (ids.empty() || stop.stop_requested()) return;

  // Re-read under the store's lock and save in one batch, so new mail or the owner's changes made
  // since the first read are not overwritten with stale copies.
  auto held = store_.lock();
  std::vector<Conversation> woken;
  for (Conversation& c : store_.documents<Conversation>(ids)) {
    if (!due(c)) continue;
    c.snoozedUntil.reset();
    c.unread = true;
    if (c.state != ConversationState::needsYou) {
      c.waitingSince.reset();
      c.kindLabel.reset();
      c.sortRule.reset();
    }
    c.state = ConversationState::needsYou;
    if (!c.reason || c.reason->empty()) {
      c.reason = "You asked to see it again";
      c.sortRule.reset();
    }
    woken.push_back(std::move(c));
  }
  try {
    store_.saveAll(woken);
  } catch (const std::exception&) {
    // Tried again on the next pass.
  }
}

void SyncEngine::setStatus(const std::string& accountId, AccountStatus status,
                           std::optional<std::string> detail, bool synced) {
  const Date now = timer_.now();
  try {
    store_.update<Account>(accountId, [&](Account& a) {
      a.status = status;
      a.statusDetail = detail;
      if (status == AccountStatus::ok || synced) a.lastSyncAt = now;
    });
  } catch (const std::exception&) {
    // A failed save leaves the old status; the next pass writes it again.
  }
}

}  // namespace norl
