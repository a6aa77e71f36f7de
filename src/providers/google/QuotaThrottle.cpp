/*
 * Limits the units charged within a sliding window, making callers sleep until their request fits.
 * acquire() drops expired charges from spent_, adds up the rest and either records the new charge
 * or sleeps unlocked and checks again. A thread-local flag set by Background marks a caller as a
 * background pass, which gets less room and gives way while ownersWaiting_ is above zero.
 */
#include "providers/google/QuotaThrottle.h"

#include <algorithm>
#include <condition_variable>

namespace norl::google {

QuotaThrottle::QuotaThrottle(int budget, double window)
    : QuotaThrottle(budget, window, SystemClock::shared(), &sleepUnlessStopped) {}

void QuotaThrottle::sleepUnlessStopped(double seconds, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  // Nothing notifies this condition; only the time or the stop token ends the wait, and the false
  // predicate ignores spurious wake-ups.
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

QuotaThrottle::QuotaThrottle(int budget, double window, const Clock& clock, Sleep sleep)
    : budget_(budget), window_(window), clock_(clock), sleep_(std::move(sleep)) {}

namespace {
thread_local bool inBackground = false;
}  // namespace

// Keeps the previous value so that leaving a nested scope does not end the outer one.
QuotaThrottle::Background::Background() : outer_(inBackground) {
  inBackground = true;
}

QuotaThrottle::Background::~Background() {
  inBackground = outer_;
}

bool QuotaThrottle::acquire(int units, std::stop_token stop) {
  const bool background = inBackground;
  // With a budget of 3000 a background pass has room for 2700: at 2650 used, a request for 100
  // waits there but goes through for the owner.
  const int room = background ? budget_ - static_cast<int>(budget_ * kOwnerShare) : budget_;
  std::unique_lock lock(mutex_);
  bool counted = false;  // among the owner's requests waiting
  auto leave = [&] {
    if (counted) --ownersWaiting_;
    counted = false;
  };
  for (;;) {
    if (stop.stop_requested()) {
      leave();
      return false;
    }
    const Date now = clock_.now();
    while (!spent_.empty() && toSeconds(now) - toSeconds(spent_.front().at) >= window_)
      spent_.pop_front();
    int used = 0;
    for (const auto& c : spent_) used += c.units;
    const bool yields = background && ownersWaiting_ > 0;
    // A request larger than the room is let through once the window is empty; otherwise it would
    // wait forever.
    if (yields || (used + units > room && !spent_.empty())) {
      const double age = spent_.empty() ? 0 : toSeconds(now) - toSeconds(spent_.front().at);
      // Yielding to the owner: a short wait, then a look again.
      const double wait = yields ? kMinimumWait : std::max(window_ - age, kMinimumWait);
      // Counted once however often the loop repeats, and taken back by leave() on both ways out,
      // or background passes would keep yielding.
      if (!background && !counted) {
        ++ownersWaiting_;
        counted = true;
      }
      // Others may charge while this caller sleeps; it checks again afterwards.
      lock.unlock();
      sleep_(wait, stop);
      lock.lock();
      continue;
    }
    leave();
    spent_.push_back(Charge{now, units});
    return true;
  }
}

int QuotaThrottle::used() const {
  std::lock_guard lock(mutex_);
  const double now = toSeconds(clock_.now());
  int sum = 0;
  for (const auto& c : spent_)
    if (now - toSeconds(c.at) < window_) sum += c.units;
  return sum;
}

}  // namespace norl::google
