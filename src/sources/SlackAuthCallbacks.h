#pragma once

// The redirects of the browser sign-ins ("norl://slack-auth", "norl://granola-auth"). One object
// per redirect host holds the sign-in waiting for that host now, hands it the redirect's query
// items, and remembers the PKCE verifier of each sign-in it started, so that a consent given after
// the wait ended can still be completed. The application's URL handler only calls deliver().

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/MonotonicClock.h"

namespace norl {

using QueryMap = std::map<std::string, std::string>;

// One sign-in attempt's wait for its redirect; made only by SlackAuthCallbacks::begin().
class SlackAuthWait {
 public:
  // What ended the wait: the redirect's query items, or the error it fails with.
  using Outcome = std::variant<QueryMap, std::exception_ptr>;

  SlackAuthWait(MonotonicClock& clock, std::optional<std::string> state);

  // Blocks until the redirect, the time-out (ProviderError failed "Slack sign-in timed out after
  // N minutes"), a newer begin() or `stop` (both Cancelled). A redirect delivered before the call
  // is returned at once.
  QueryMap value(double timeout, std::stop_token stop = {});
  // Ends the wait; only the first outcome counts.
  void finish(Outcome outcome);
  // The state the redirect must carry to reach this wait, when the sign-in named one.
  [[nodiscard]] const std::optional<std::string>& state() const { return state_; }

 private:
  MonotonicClock& clock_;
  const std::optional<std::string> state_;
  std::mutex mutex_;
  std::condition_variable_any finished_;
  std::optional<Outcome> result_;
};

class SlackAuthCallbacks {
 public:
  // How long a started sign-in's verifier stays usable for a late consent.
  static constexpr double kPendingLifetime = 86400;

  using LateCompletion = std::function<void(const std::string& code, const std::string& verifier)>;

  explicit SlackAuthCallbacks(std::string host, const Clock& clock = SystemClock::shared(),
                              MonotonicClock& timer = SystemMonotonicClock::shared());
  // Waits for late completions still running.
  ~SlackAuthCallbacks();
  SlackAuthCallbacks(const SlackAuthCallbacks&) = delete;
  SlackAuthCallbacks& operator=(const SlackAuthCallbacks&) = delete;

  // The one object for "norl://slack-auth".
  static SlackAuthCallbacks& shared();

  [[nodiscard]] const std::string& host() const { return host_; }

  // Makes a new wait current; one still current ends with Cancelled. A redirect reaches the new
  // wait only when it carries `state` (when one is given).
  std::shared_ptr<SlackAuthWait> begin(std::optional<std::string> state = std::nullopt);
  // Clears the current wait when it is still this one (a sign-in calls it when it ends).
  void end(const std::shared_ptr<SlackAuthWait>& wait);

  // A begun wait that is ended when the sign-in leaves, whichever way it leaves.
  struct ScopedWait {
    SlackAuthCallbacks& callbacks;
    std::shared_ptr<SlackAuthWait> wait;
    ~ScopedWait() { callbacks.end(wait); }
  };
  // Remembers a started sign-in's verifier under its state, dropping entries a day old.
  void remember(const std::string& state, const std::string& verifier, Date now);
  // Removes the state's entry; its verifier while it is younger than a day.
  std::optional<std::string> takePending(const std::string& state, Date now);

  // Offers a URL. False for another scheme or host; every "norl://" + host URL counts as taken.
  // The current wait gets the query items when their state is the one it waits for; otherwise a
  // remembered sign-in with that state and a code is finished through lateCompletion; anything
  // else is logged and ignored (any local page can open norl:// links).
  bool deliver(std::string_view url);

  // Set once by the source connector, before any redirect can arrive.
  LateCompletion lateCompletion;

  // The query items of a URL: a missing value is the empty text, a later name wins.
  [[nodiscard]] static QueryMap queryItems(std::string_view url);

 private:
  struct Pending {
    std::string verifier;
    Date started;
  };

  const std::string host_;
  const Clock& clock_;
  MonotonicClock& timer_;
  std::mutex mutex_;
  std::shared_ptr<SlackAuthWait> current_;
  std::map<std::string, Pending> pending_;
  std::vector<std::jthread> late_;
};

}  // namespace norl
