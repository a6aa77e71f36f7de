// Conversation changes the mail server has not taken yet: kept in the store, sent again on later
// sync passes with a growing wait, and given up (the owner told) when the server refuses them for
// good or the tries run out.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/store/StoreError.h"
#include "core/sync/PendingChanges.h"
#include "core/sync/ProviderError.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Error.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

enum class Failure {
  unreachable,  // no answer from the server: tried again, the tries not used up
  busy,         // the server asked to wait: tried again, the next changes wait too
  passing,      // the server answered with a fault that passes: tried again
  refused,      // the server refused for good
};

// Errors the server did not give (a full disk while storing a moved message's new place, an
// unknown failure) count as passing: the change is not known to be refused.
std::pair<Failure, double> classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProviderError& e) {
    switch (e.code()) {
      case ProviderErrorCase::offline:
      case ProviderErrorCase::needsSignIn:
        return {Failure::unreachable, 0};
      case ProviderErrorCase::rateLimited:
        return {Failure::busy, e.retryAfter()};
      case ProviderErrorCase::cursorExpired:
        return {Failure::passing, 0};
      case ProviderErrorCase::failed:
        return {e.temporary() ? Failure::passing : Failure::refused, 0};
    }
  } catch (...) {
  }
  return {Failure::passing, 0};
}

// Shows what the server holds for the fields given up.
void showServer(Conversation& c, const RemoteMailChange& server) {
  if (server.read) c.unread = !*server.read;
  if (server.archived) c.archived = *server.archived;
  if (server.trashed) c.trashed = *server.trashed;
  for (const auto& name : server.addLabels)
    if (std::find(c.labels.begin(), c.labels.end(), name) == c.labels.end())
      c.labels.push_back(name);
  for (const auto& name : server.removeLabels)
    c.labels.erase(std::remove(c.labels.begin(), c.labels.end(), name), c.labels.end());
  std::sort(c.labels.begin(), c.labels.end());
}

// Sleeps the seconds, or less once stop is requested.
void waitOrStop(double seconds, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  (void)cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

std::string withoutWaitingNote(std::string summary) {
  const std::string_view note = Workspace::kWaitingNote;
  if (summary.ends_with(note)) summary.resize(summary.size() - note.size());
  return summary;
}

}  // namespace

std::shared_ptr<AheadLock> Workspace::pushLock(const std::string& accountId) {
  std::lock_guard guard(pushLocksMutex_);
  auto& lock = pushLocks_[accountId];
  if (!lock) lock = std::make_shared<AheadLock>();
  return lock;
}

std::string Workspace::refusedText(const std::string& subject, const std::string& error) {
  return "The server did not take a change to “" + subject + "”: " + error +
         ". Norl shows it as the server has it.";
}

std::string Workspace::refusedNote(const std::string& subject, const std::string& error,
                                   bool many) {
  return " (the server did not take it" + (many ? " for “" + subject + "”" : std::string()) + ": " +
         error + "; Norl shows what the server holds)";
}

void Workspace::keepForServer(const Conversation& before, const RemoteMailChange& change,
                              const std::optional<std::string>& activityId) {
  if (change.isEmpty()) return;
  const auto owner = account(before.accountId);
  // Local accounts have no server to tell.
  if (!owner || owner->kindOf == AccountKind::local) return;
  const auto stored = store_.get<PendingMailChange>(before.id);
  PendingMailChange pending;
  if (stored) {
    pending = *stored;
  } else {
    pending.id = before.id;
    pending.madeAt = now();
  }
  pending.accountId = before.accountId;
  pending.subject = before.subject;
  // Made on the messages the conversation holds now: one that comes later is left alone.
  auto seen = store_.childIds(Message::kind, before.id);
  std::sort(seen.begin(), seen.end());
  pending.fold(change, before, seen, store_.value(changeMarkKey(before.accountId)));
  if (!stored && pending.isEmpty()) return;
  if (activityId && std::find(pending.activityIds.begin(), pending.activityIds.end(),
                              *activityId) == pending.activityIds.end())
    pending.activityIds.push_back(*activityId);
  // Due at once: its maker tries it now, and a pass that comes first sends it (both under the
  // account's push lock, each reading the record again, so it goes once).
  pending.tries = 0;
  pending.attempts = 0;
  pending.lastError.reset();
  pending.nextAttemptAt.reset();
  const auto latest = store_.all<PendingMailChange>(true, 1);
  pending.order = (latest.empty() ? 0 : latest.front().order) + 1;
  // Saved even when nothing is left to send: a try under way may still change the server, and
  // its outcome is settled against this record.
  store_.save(pending);
}

Workspace::Pushed Workspace::pushPending(const std::string& conversationId, bool opening) {
  const auto first = store_.get<PendingMailChange>(conversationId);
  if (!first) return {};
  const auto lock = pushLock(first->accountId);
  std::lock_guard one(*lock);
  return pushHeld(conversationId, opening, 0, pushStop_.get_token());
}

Workspace::Pushed Workspace::pushHeld(const std::string& conversationId, bool opening,
                                      double waitable, std::stop_token stop) {
  std::optional<PendingMailChange> pending;
  std::optional<Conversation> conversation;
  std::vector<RemoteMailChange> sends;
  // Read and marked as on its way in one step: a change the owner makes meanwhile goes after it.
  try {
    store_.transaction([&] {
      pending = store_.get<PendingMailChange>(conversationId);
      if (!pending) return;
      conversation = store_.get<Conversation>(conversationId);
      if (!conversation) return;
      sends = pending->sends(store_.children<Message>(conversationId));
      if (sends.empty()) return;
      for (const auto& sent : sends) pending->markSent(sent);
      store_.save(*pending);
    });
  } catch (const std::exception& e) {
    // Nothing went: the change waits for a later pass.
    Log::mail.error("Could not send the change of %{public}s: %{public}s", conversationId,
                    e.what());
    return {PushOutcome::pending, e.what()};
  }
  if (!pending) return {};
  std::shared_ptr<MailProvider> provider;
  if (!sends.empty()) {
    if (const auto owner = account(pending->accountId)) {
      try {
        provider = registry_.mail(*owner);
      } catch (...) {
        return settleFailure(conversationId, sends.front(), std::current_exception(), opening,
                             waitable);
      }
    }
  }
  if (!provider) {
    // Nothing (left) to tell a server.
    settleTaken(conversationId, std::nullopt);
    return {};
  }
  for (const auto& sent : sends) {
    try {
      provider->apply(sent, *conversation, store_, stop);
    } catch (...) {
      return settleFailure(conversationId, sent, std::current_exception(), opening, waitable);
    }
    settleTaken(conversationId, sent);
  }
  return {};
}

void Workspace::settleTaken(const std::string& conversationId,
                            const std::optional<RemoteMailChange>& sent) {
  std::vector<std::string> settled;
  try {
    store_.transaction([&] {
      auto now = store_.get<PendingMailChange>(conversationId);
      if (!now) return;
      if (sent) now->confirm(*sent);
      if (!sent || now->isEmpty()) {
        store_.remove<PendingMailChange>(conversationId);
        settled = now->activityIds;
      } else {
        store_.save(*now);
      }
    });
  } catch (const std::exception& e) {
    // The server has it; the record goes on a later pass, and a repeat is harmless.
    Log::mail.error("Could not settle the change of %{public}s: %{public}s", conversationId,
                    e.what());
  }
  noteSettled(settled);
}

void Workspace::noteSignedOut(const std::string& conversationId, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProviderError& e) {
    if (e.code() != ProviderErrorCase::needsSignIn) return;
    // Access revoked while changes went out: the account says so now, not after its next pass.
    try {
      if (const auto c = store_.get<Conversation>(conversationId))
        (void)store_.update<Account>(c->accountId, [&](Account& a) {
          a.status = AccountStatus::needsSignIn;
          a.statusDetail = e.message();
        });
    } catch (const std::exception& failed) {
      Log::mail.error("Could not note the sign-in of %{public}s: %{public}s", conversationId,
                      failed.what());
    }
  } catch (...) {
  }
}

Workspace::Pushed Workspace::settleFailure(const std::string& conversationId,
                                           const RemoteMailChange& sent,
                                           const std::exception_ptr& error, bool opening,
                                           double waitable) {
  const std::string text = errorText(error);
  if (opening)
    Log::mail.error("Remote mark read failed for %{public}s: %{public}s", conversationId, text);
  else
    Log::mail.error("Remote change failed for %{public}s: %{public}s", conversationId, text);
  const auto [failure, retryAfter] = classify(error);
  noteSignedOut(conversationId, error);
  // A wait the caller can sit out: nothing to store, the same change goes again after it.
  if (failure == Failure::busy && retryAfter <= waitable)
    return {PushOutcome::busy, text, std::max(retryAfter, 0.0)};
  const Date at = now();
  bool gaveUp = false;
  PendingMailChange given;
  try {
    store_.transaction([&] {
      auto pending = store_.get<PendingMailChange>(conversationId);
      if (!pending) return;
      // The server answered without taking it: it holds what it held. Unheard, it may have it.
      if (failure != Failure::unreachable) pending->markUnsent(sent);
      if (failure != Failure::refused) {
        pending->lastError = text;
        if (failure == Failure::passing) {
          // The server answered: the wait grows.
          pending->tries += 1;
          pending->attempts += 1;
          const double wait =
              kFirstChangeWait * std::pow(2.0, static_cast<double>(pending->tries - 1));
          pending->nextAttemptAt = addSeconds(at, std::min(wait, kMaxChangeWait));
        } else {
          // Not reached, or asked to wait longer than a pass may: tried again on the next pass,
          // first of the account's changes as it was made first, so none overtakes another.
          pending->nextAttemptAt.reset();
        }
        const bool outOfTries = pending->attempts >= kMaxChangeAttempts ||
                                toSeconds(at) - toSeconds(pending->madeAt) >= kMaxChangeAge;
        if (!outOfTries) {
          store_.save(*pending);
          return;
        }
      }
      gaveUp = true;
      given = *pending;
      const RemoteMailChange server = pending->giveUp(sent);
      if (auto conversation = store_.get<Conversation>(conversationId)) {
        showServer(*conversation, server);
        store_.save(*conversation);
      }
      if (pending->isEmpty())
        store_.remove<PendingMailChange>(conversationId);
      else
        store_.save(*pending);
      const std::string notice = refusedText(given.subject, text);
      store_.setValue(std::to_string(toSeconds(at)) + "\n" + notice,
                      refusedChangeKey(given.accountId));
      store_.update<Account>(given.accountId, [&](Account& a) {
        // Signing in again comes first; that status says more.
        if (a.status == AccountStatus::needsSignIn) return;
        a.status = AccountStatus::error;
        a.statusDetail = notice;
      });
    });
  } catch (const std::exception& e) {
    Log::mail.error("Could not keep the change of %{public}s: %{public}s", conversationId,
                    e.what());
  }
  if (gaveUp) {
    noteRefused(given, text);
    return {PushOutcome::refused, text};
  }
  if (failure == Failure::unreachable || failure == Failure::busy)
    return {PushOutcome::unreachable, text};
  return {PushOutcome::pending, text};
}

void Workspace::tellServerLater(const std::vector<Conversation>& changed,
                                const std::optional<std::string>& entryId, bool opening) {
  // One task per account, its conversations in the order of the change.
  std::vector<std::pair<std::string, std::vector<std::string>>> byAccount;
  for (const auto& conversation : changed) {
    auto it = std::find_if(byAccount.begin(), byAccount.end(),
                           [&](const auto& a) { return a.first == conversation.accountId; });
    if (it == byAccount.end()) it = byAccount.insert(byAccount.end(), {conversation.accountId, {}});
    it->second.push_back(conversation.id);
  }
  for (auto& [accountId, ids] : byAccount) {
    serverLanes_.post(accountId, [this, accountId, ids = std::move(ids), entryId, opening] {
      bool waiting = false;
      bool unreachable = false;
      for (const auto& id : ids) {
        // A server that cannot be reached or asks to wait would only fail the rest the same way.
        if (unreachable) {
          waiting = waiting || store_.get<PendingMailChange>(id).has_value();
          continue;
        }
        const PushOutcome outcome = pushPending(id, opening).outcome;
        unreachable = outcome == PushOutcome::unreachable;
        waiting = waiting || unreachable || outcome == PushOutcome::pending;
      }
      if (waiting && entryId) noteWaiting(*entryId, accountId);
    });
  }
}

void Workspace::waitForServerPushes() {
  serverLanes_.waitIdle();
}

void Workspace::endServerPushes() {
  if (pushStop_.stop_requested()) return;
  serverLanes_.stop(quitPushGrace, [this] {
    Log::mail.info(
        "A change still waited on its mail server after %ld ms; it is kept for the "
        "next start",
        static_cast<long>(quitPushGrace.count()));
    pushStop_.request_stop();
  });
  pushStop_.request_stop();
}

void Workspace::noteWaiting(const std::string& entryId, const std::string& accountId) {
  // Under the account's push lock, so no pass takes the change between the look and the note.
  const auto lock = pushLock(accountId);
  std::lock_guard one(*lock);
  const auto still = store_.all<PendingMailChange>();
  const bool waiting = std::any_of(still.begin(), still.end(), [&](const PendingMailChange& p) {
    return p.accountId == accountId &&
           std::find(p.activityIds.begin(), p.activityIds.end(), entryId) != p.activityIds.end();
  });
  if (!waiting) return;
  try {
    store_.update<ActivityEntry>(entryId, [](ActivityEntry& e) {
      if (!e.summary.ends_with(kWaitingNote)) e.summary += kWaitingNote;
    });
  } catch (const std::exception& e) {
    Log::mail.error("Could not note a change waiting on %{public}s: %{public}s", entryId, e.what());
  }
}

void Workspace::noteRefused(const PendingMailChange& pending, const std::string& error) {
  for (const auto& id : pending.activityIds) {
    try {
      store_.update<ActivityEntry>(id, [&](ActivityEntry& e) {
        e.summary = withoutWaitingNote(e.summary) +
                    refusedNote(pending.subject, error, e.count.value_or(1) > 1);
      });
    } catch (const std::exception& e) {
      Log::mail.error("Could not note a refused change on %{public}s: %{public}s", id, e.what());
    }
  }
}

void Workspace::noteSettled(const std::vector<std::string>& activityIds) {
  if (activityIds.empty()) return;
  const auto still = store_.all<PendingMailChange>();
  for (const auto& id : activityIds) {
    const bool waiting = std::any_of(still.begin(), still.end(), [&](const PendingMailChange& p) {
      return std::find(p.activityIds.begin(), p.activityIds.end(), id) != p.activityIds.end();
    });
    if (waiting) continue;
    // Most changes are taken at the first try and never said they wait.
    const auto entry = store_.get<ActivityEntry>(id);
    if (!entry || !entry->summary.ends_with(kWaitingNote)) continue;
    try {
      store_.update<ActivityEntry>(
          id, [](ActivityEntry& e) { e.summary = withoutWaitingNote(e.summary); });
    } catch (const std::exception& e) {
      Log::mail.error("Could not note a change taken on %{public}s: %{public}s", id, e.what());
    }
  }
}

void Workspace::replay(const std::string& accountId, Date at, std::stop_token stop) {
  std::vector<std::string> ids;
  for (const auto& pending : store_.all<PendingMailChange>())
    if (pending.accountId == accountId) ids.push_back(pending.id);
  if (ids.empty()) return;
  const auto lock = pushLock(accountId);
  std::lock_guard one(*lock);
  // The pass's stop or a quit's ends the wait on the server.
  std::stop_source either;
  const std::stop_callback onPass(stop, [&either] { either.request_stop(); });
  const std::stop_callback onQuit(pushStop_.get_token(), [&either] { either.request_stop(); });
  const std::stop_token ended = either.get_token();
  // One session with the server for the whole replay, where the provider keeps sessions.
  std::unique_ptr<MailProvider::HeldSession> held;
  if (const auto owner = account(accountId)) {
    try {
      if (const auto provider = registry_.mail(*owner)) held = provider->holdSession(store_);
    } catch (const std::exception& e) {
      Log::mail.error("Sending pending changes of %{public}s failed: %{public}s", accountId,
                      e.what());
    }
  }
  double waited = 0;
  for (const auto& id : ids) {
    if (ended.stop_requested()) return;
    const auto pending = store_.get<PendingMailChange>(id);
    // Gone meanwhile (taken by its maker's own try), or waiting after the server's answer.
    if (!pending || (pending->nextAttemptAt && *pending->nextAttemptAt > at)) continue;
    Pushed pushed;
    for (;;) {
      const double waitable = std::min(kMaxReplayWait, kMaxReplayWaitTotal - waited);
      pushed = pushHeld(id, false, std::max(waitable, 0.0), ended);
      if (pushed.outcome != PushOutcome::busy) break;
      Log::mail.info("The server of %{public}s asks to wait %ld s; waiting", accountId,
                     static_cast<long>(pushed.retryAfter));
      waited += pushed.retryAfter;
      if (replayWait)
        replayWait(pushed.retryAfter, ended);
      else
        waitOrStop(pushed.retryAfter, ended);
      if (ended.stop_requested()) return;
    }
    // A server that cannot be reached, or asks to wait longer, would fail the rest the same way.
    if (pushed.outcome == PushOutcome::unreachable) return;
  }
}

std::optional<std::string> Workspace::sendPendingChanges(const std::string& accountId,
                                                         std::stop_token stop) {
  const Date at = now();
  try {
    replay(accountId, at, stop);
  } catch (const std::exception& e) {
    Log::mail.error("Sending pending changes of %{public}s failed: %{public}s", accountId,
                    e.what());
  }
  const auto notice = store_.value(refusedChangeKey(accountId));
  if (!notice) return std::nullopt;
  const size_t line = notice->find('\n');
  if (line == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double when = std::strtod(notice->c_str(), &end);
  if (end != notice->c_str() + line || !std::isfinite(when)) return std::nullopt;
  if (toSeconds(at) - when > kRefusedNoticeAge) {
    store_.removeValue(refusedChangeKey(accountId));
    return std::nullopt;
  }
  return notice->substr(line + 1);
}

}  // namespace norl
