#include "providers/google/QuotaThrottle.h"

#include <algorithm>
#include <condition_variable>

namespace norl::google {

QuotaThrottle::QuotaThrottle(int budget, double window)
    : QuotaThrottle(budget, window, SystemClock::shared(), &sleepUnlessStopped) {}

void QuotaThrottle::sleepUnlessStopped(double seconds, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

QuotaThrottle::QuotaThrottle(int budget, double window, const Clock& clock, Sleep sleep)
    : budget_(budget), window_(window), clock_(clock), sleep_(std::move(sleep)) {}

bool QuotaThrottle::acquire(int units, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.stop_requested()) return false;
    const Date now = clock_.now();
    while (!spent_.empty() && toSeconds(now) - toSeconds(spent_.front().at) >= window_)
      spent_.pop_front();
    int used = 0;
    for (const auto& c : spent_) used += c.units;
    if (used + units > budget_ && !spent_.empty()) {
      const double age = toSeconds(now) - toSeconds(spent_.front().at);
      const double wait = std::max(window_ - age, kMinimumWait);
      // Others may charge while this caller sleeps; it checks again afterwards.
      lock.unlock();
      sleep_(wait, stop);
      lock.lock();
      continue;
    }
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
