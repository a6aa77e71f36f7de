/*
 * Routes the browser's redirect links to the sign-in that is waiting for them. A sign-in calls
 * begin() for a wait and blocks in value(), while deliver() runs on the URL handler's thread and
 * ends that wait through finish(). When no wait is current, deliver() looks for a verifier stored
 * by remember() and completes the sign-in on a thread of its own. Two kinds of mutex are in play,
 * one per wait for its result and one per callbacks object for the current wait, the pending
 * verifiers and the late threads.
 */
#include "sources/SlackAuthCallbacks.h"

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceSession.h"

namespace norl {

SlackAuthWait::SlackAuthWait(MonotonicClock& clock, std::optional<std::string> state)
    : clock_(clock), state_(std::move(state)) {}

// The time-out, a redirect, a newer sign-in and a stop request can race to call this from
// different threads, so the check and the store happen under one lock.
void SlackAuthWait::finish(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = std::move(outcome);
  }
  finished_.notify_all();
}

// The time-out runs on a side thread that ends the wait through finish() like everyone else, so
// this thread waits for one condition only: that a result exists.
QueryMap SlackAuthWait::value(double timeout, std::stop_token stop) {
  std::jthread timer([this, timeout](std::stop_token timerStop) {
    // A false return means the sleep was stopped because the wait had already ended, so there is
    // no time-out to report.
    if (!clock_.sleep(timeout, timerStop)) return;
    Log::sources.error("slack sign-in timed out");
    // The cast drops the fraction: 300 seconds gives 5 minutes, 90 gives 1 and 45 gives 0.
    const long minutes = timeout > 0 ? static_cast<long>(timeout / 60) : 0;
    finish(std::make_exception_ptr(ProviderError::failed("Slack sign-in timed out after " +
                                                         std::to_string(minutes) + " minutes")));
  });
  Outcome outcome;
  {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, stop, [this] { return result_.has_value(); });
    // Without a result, only the stop request can have ended the wait. finish() locks the same
    // mutex, so it must be released first. If a redirect slips in during that gap, its outcome
    // stands and is returned instead of Cancelled.
    if (!result_) {
      lock.unlock();
      finish(std::make_exception_ptr(Cancelled()));
      lock.lock();
    }
    outcome = *result_;
  }
  // Wakes the timer early. Its destructor joins it on return and on rethrow alike, so the thread
  // never outlives the wait it points to.
  timer.request_stop();
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  return std::get<QueryMap>(outcome);
}

SlackAuthCallbacks::SlackAuthCallbacks(std::string host, const Clock& clock, MonotonicClock& timer)
    : host_(std::move(host)), clock_(clock), timer_(timer) {}

// The threads are moved out under the lock but joined after it is released, when `running` goes
// out of scope. The lock is then free for a completion that calls back into this object.
SlackAuthCallbacks::~SlackAuthCallbacks() {
  std::vector<std::jthread> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(late_);
  }
}

SlackAuthCallbacks& SlackAuthCallbacks::shared() {
  static SlackAuthCallbacks callbacks("slack-auth");
  return callbacks;
}

// The new wait is installed before the old one is cancelled, so when the old sign-in wakes and
// calls end(), it no longer matches current_ and leaves the new wait alone.
std::shared_ptr<SlackAuthWait> SlackAuthCallbacks::begin(std::optional<std::string> state) {
  auto wait = std::make_shared<SlackAuthWait>(timer_, std::move(state));
  std::shared_ptr<SlackAuthWait> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(current_, wait);
  }
  if (previous) previous->finish(std::make_exception_ptr(Cancelled()));
  return wait;
}

void SlackAuthCallbacks::end(const std::shared_ptr<SlackAuthWait>& wait) {
  std::lock_guard lock(mutex_);
  if (current_ == wait) current_.reset();
}

// Expired entries are swept here, so abandoned sign-ins do not pile up. Remembering the same state
// again replaces its verifier and restarts its day.
void SlackAuthCallbacks::remember(const std::string& state, const std::string& verifier, Date now) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& entry) {
    return toSeconds(now) - toSeconds(entry.second.started) >= kPendingLifetime;
  });
  pending_[state] = Pending{verifier, now};
}

// The entry is erased before its age is checked, so a state works once at most: a second redirect
// with it finds nothing. An age of exactly 86400 seconds is already too old.
std::optional<std::string> SlackAuthCallbacks::takePending(const std::string& state, Date now) {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(state);
  if (it == pending_.end()) return std::nullopt;
  Pending entry = std::move(it->second);
  pending_.erase(it);
  if (toSeconds(now) - toSeconds(entry.started) >= kPendingLifetime) return std::nullopt;
  return entry.verifier;
}

QueryMap SlackAuthCallbacks::queryItems(std::string_view url) {
  QueryMap items;
  const auto question = url.find('?');
  if (question == std::string_view::npos) return items;
  std::string_view query = url.substr(question + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos)
    query = query.substr(0, hash);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const std::string_view rawName = item.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    auto name = text::percentDecode(rawName);
    auto value = text::percentDecode(rawValue);
    items[name ? *name : std::string(rawName)] = value ? *value : std::string(rawValue);
  }
  return items;
}

bool SlackAuthCallbacks::deliver(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon) != "norl") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host != host_) return false;

  const QueryMap items = queryItems(url);
  const auto state = items.find("state");
  std::shared_ptr<SlackAuthWait> wait;
  {
    // The copied pointer keeps the wait alive even if end() clears current_ before finish() is
    // called below.
    std::lock_guard lock(mutex_);
    wait = current_;
  }
  if (wait) {
    // Only a redirect naming a state this object handed out may end the sign-in: any local page
    // can open a norl:// link, and one with another state must not cancel or answer it.
    bool known = !wait->state();
    // `known` starts true when the wait named no state, and the short circuit then keeps the empty
    // optional from being dereferenced. A redirect without a state cannot reach a wait that named
    // one.
    if (state != items.end()) {
      std::lock_guard lock(mutex_);
      known = known || state->second == *wait->state() || pending_.contains(state->second);
    }
    if (known) {
      wait->finish(items);
      return true;
    }
    Log::sources.error("%{public}s link with an unknown state arrived during a sign-in; ignored",
                       host_);
    return true;
  }
  const auto code = items.find("code");
  if (state != items.end() && code != items.end() && !code->second.empty() && lateCompletion) {
    if (auto verifier = takePending(state->second, clock_.now())) {
      Log::sources.info("%{public}s answered after the wait ended; finishing it", host_);
      std::lock_guard lock(mutex_);
      // The completion gets its own thread and its own copies, so the URL handler returns at once.
      // The thread stays in late_ until the destructor joins it.
      late_.emplace_back([completion = lateCompletion, code = code->second,
                          verifier = std::move(*verifier)] { completion(code, verifier); });
      return true;
    }
  }
  Log::sources.error(
      "%{public}s link arrived with no sign-in waiting and no matching pending sign-in; ignored",
      host_);
  return true;
}

}  // namespace norl
