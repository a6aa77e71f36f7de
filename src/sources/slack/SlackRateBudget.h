#pragma once

// Two Slack methods the source calls per conversation are allowed one call a minute each, across
// the whole process. The budget counts on a monotonic clock, so setting this computer's clock back
// cannot block a method for the length of the jump.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/util/MonotonicClock.h"

namespace norl {

class SlackRateBudget {
 public:
  // The least time between two granted calls of one limited method (61 s, not 60: Slack counts
  // its minute loosely).
  static constexpr double kInterval = 61;
  // The window of the counted methods: Slack's minute itself. A pass comes a minute after the
  // last one ended, so each finds the last one's calls gone; a longer window would leave every
  // other pass nothing.
  static constexpr double kCountWindow = 60;

  explicit SlackRateBudget(double interval = kInterval,
                           MonotonicClock& clock = SystemMonotonicClock::shared());
  SlackRateBudget(const SlackRateBudget&) = delete;
  SlackRateBudget& operator=(const SlackRateBudget&) = delete;

  // The one budget every Slack source object of the process shares.
  static SlackRateBudget& shared();

  // "users.info" calls within one interval: names asked for by whatever text others send the
  // owner must not spend the owner's quota.
  static constexpr size_t kUserLookups = 50;
  // "conversations.info" calls within one interval: Slack allows that method 50 a minute, and an
  // owner with hundreds of direct conversations would spend it in one pass.
  static constexpr size_t kInfoCalls = 50;

  // "conversations.history" and "conversations.replies".
  [[nodiscard]] static bool isLimited(std::string_view method);

  // Whether the method may be called now; a yes records the call. "users.info" is allowed
  // kUserLookups times and "conversations.info" kInfoCalls times within any kCountWindow; other
  // methods that are not limited are always allowed and leave no record.
  bool take(std::string_view method);

 private:
  const double interval_;
  MonotonicClock& clock_;
  std::mutex mutex_;
  std::map<std::string, double, std::less<>> last_;
  // Times of the calls of each counted method within the interval.
  std::map<std::string, std::deque<double>, std::less<>> counted_;
};

}  // namespace norl
