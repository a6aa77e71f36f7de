#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

#include "core/util/Clock.h"

namespace norl::google {

// The sliding-window budget of quota units that every Gmail request of one account draws on
// (3000 units a minute for a Gmail account). A request that would overdraw waits until the
// oldest charge leaves the window; there is no queue: whoever checks while there is room goes,
// except that the owner's requests (sends, changes, body loads) go before a background pass's:
// a pass leaves a share of the budget to them and charges nothing while one of them waits.
class QuotaThrottle {
 public:
  // Sleeps for the given seconds, or less once stop is requested; called without the throttle's
  // lock held.
  using Sleep = std::function<void(double seconds, std::stop_token stop)>;

  QuotaThrottle(int budget, double window);
  // Tests fix the present and replace the sleep.
  QuotaThrottle(int budget, double window, const Clock& clock, Sleep sleep);

  // Returns true once the units were charged; false, charging nothing, when stop is requested
  // before there is room (a wait of up to the whole window hears it). Never fails. The charge is
  // a background pass's when the calling thread is inside a Background scope.
  bool acquire(int units, std::stop_token stop = {});

  // While it lives, the charges this thread makes are a background pass's (a sync).
  class Background {
   public:
    Background();
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

   private:
    bool outer_;
  };

  // The share of the budget a background pass leaves to the owner's requests.
  static constexpr double kOwnerShare = 0.1;
  // Units charged within the window as of now (older charges are not counted, nor removed).
  [[nodiscard]] int used() const;

  [[nodiscard]] int budget() const noexcept { return budget_; }
  [[nodiscard]] double window() const noexcept { return window_; }

  // The shortest wait, so a charge about to leave the window does not make callers spin.
  static constexpr double kMinimumWait = 0.05;

  // The Sleep of real use: waits the seconds, or until stop is requested.
  static void sleepUnlessStopped(double seconds, std::stop_token stop);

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
  int ownersWaiting_ = 0;  // the owner's requests waiting for room
};

}  // namespace norl::google
