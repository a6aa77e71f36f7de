#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "core/util/Clock.h"

namespace norl::google {

// The sliding-window budget of quota units that every Gmail request of one account draws on
// (3000 units a minute for a Gmail account). A request that would overdraw waits until the
// oldest charge leaves the window; there is no queue: whoever checks while there is room goes.
class QuotaThrottle {
 public:
  // Sleeps for the given seconds; called without the throttle's lock held.
  using Sleep = std::function<void(double seconds)>;

  QuotaThrottle(int budget, double window);
  // Tests fix the present and replace the sleep.
  QuotaThrottle(int budget, double window, const Clock& clock, Sleep sleep);

  // Returns once the units were charged. Never fails.
  void acquire(int units);
  // Units charged within the window as of now (older charges are not counted, nor removed).
  [[nodiscard]] int used() const;

  [[nodiscard]] int budget() const noexcept { return budget_; }
  [[nodiscard]] double window() const noexcept { return window_; }

  // The shortest wait, so a charge about to leave the window does not make callers spin.
  static constexpr double kMinimumWait = 0.05;

 private:
  struct Charge {
    Date at;
    int units;
  };
  const int budget_;
  const double window_;
  const Clock& clock_;
  Sleep sleep_;
  mutable std::mutex mutex_;
  std::deque<Charge> spent_;
};

}  // namespace norl::google
