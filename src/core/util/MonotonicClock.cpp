/*
 * Gives a real clock whose sleep a stop token can end early, and a hand-driven one whose sleep
 * returns at once after moving its own time forward.
 */
#include "core/util/MonotonicClock.h"

#include <chrono>
#include <cmath>
#include <condition_variable>

namespace norl {

double SystemMonotonicClock::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool SystemMonotonicClock::sleep(double seconds, std::stop_token stop) {
  // Written as a negated comparison so that NaN, which compares false with everything, returns
  // here as zero and negative lengths do.
  if (!(seconds > 0)) return !stop.stop_requested();
  // A day at most: a wait longer than that is a mistake, not a plan.
  const double capped = std::isfinite(seconds) && seconds < 86400 ? seconds : 86400;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(capped));
  // The predicate is false at each check, so a spurious wakeup goes back to waiting and only the
  // deadline or a stop request ends the wait.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

SystemMonotonicClock& SystemMonotonicClock::shared() {
  static SystemMonotonicClock clock;
  return clock;
}

double ManualMonotonicClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualMonotonicClock::sleep(double seconds, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mutex_);
  sleeps_.push_back(seconds);
  if (seconds > 0 && std::isfinite(seconds)) now_ += seconds;
  return true;
}

void ManualMonotonicClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += seconds;
}

std::vector<double> ManualMonotonicClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace norl
