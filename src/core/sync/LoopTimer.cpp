/*
 * Blocks a background loop until its sleep is ended, its time is up or a stop is requested, either
 * by real time or by a clock moved by hand. The waits use the Sleep's own mutex and condition
 * variable, so another thread can end them. The manual timer also lists its sleepers under a mutex
 * of its own, which is taken before a sleep's mutex, not while one is held.
 */
#include "core/sync/LoopTimer.h"

#include <algorithm>
#include <cmath>

namespace norl {

void Sleep::end() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    notify = onEnd_;
    cv_.notify_all();
  }
  // Runs after the lock is released: the callback takes the manual timer's mutex, which advance()
  // holds while it locks a sleep, so calling it under the lock could deadlock.
  if (notify) notify();
}

bool Sleep::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

double LoopTimer::clampWait(double seconds) noexcept {
  // NaN fails both comparisons, hence its own test. -5 gives 0, and 90000 or infinity gives 86400.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  return std::min(seconds, kMaxWait);
}

SystemLoopTimer& SystemLoopTimer::shared() {
  static SystemLoopTimer timer;
  return timer;
}

void SystemLoopTimer::wait(Sleep& sleep, double seconds, std::stop_token stop) {
  const auto span =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(clampWait(seconds)));
  std::unique_lock lock(sleep.mutex_);
  sleep.cv_.wait_for(lock, stop, span, [&] { return sleep.ended_; });
}

Date ManualLoopTimer::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualLoopTimer::wait(Sleep& sleep, double seconds, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    // With the clock at 100, a wait of 30 is due at 130. An advance() that comes before the wait
    // below sets ended_, which the predicate then sees.
    entries_.push_back({&sleep, addSeconds(now_, clampWait(seconds))});
    changed_.notify_all();
  }
  {
    std::unique_lock lock(sleep.mutex_);
    sleep.onEnd_ = [this] {
      std::lock_guard inner(mutex_);
      changed_.notify_all();
    };
    // A wait of no time is due at once, as a timer of zero seconds would fire.
    sleep.cv_.wait(lock, stop, [&] { return sleep.ended_ || clampWait(seconds) == 0; });
    sleep.onEnd_ = nullptr;
  }
  std::lock_guard lock(mutex_);
  // The entry holds a bare pointer, so it must go before the caller may destroy the sleep. After
  // advance() it is already gone.
  std::erase_if(entries_, [&](const Entry& e) { return e.sleep == &sleep; });
  changed_.notify_all();
}

void ManualLoopTimer::advance(double seconds) {
  // The sleeps are ended under our lock: a waiter leaves wait() only after taking it to unregister,
  // so every listed sleep is still alive here.
  std::lock_guard lock(mutex_);
  now_ = addSeconds(now_, seconds);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->due <= now_) {
      {
        std::lock_guard inner(it->sleep->mutex_);
        // Set directly, as end() would call back into this timer and lock mutex_ a second time.
        it->sleep->ended_ = true;
        it->sleep->cv_.notify_all();
      }
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  changed_.notify_all();
}

size_t ManualLoopTimer::liveLocked() const {
  size_t n = 0;
  // An ended sleep stays listed until its thread unregisters it, so it is skipped here.
  for (const Entry& e : entries_)
    if (!e.sleep->ended()) ++n;
  return n;
}

size_t ManualLoopTimer::sleepers() const {
  std::lock_guard lock(mutex_);
  return liveLocked();
}

std::vector<double> ManualLoopTimer::remaining() const {
  std::lock_guard lock(mutex_);
  std::vector<double> out;
  for (const Entry& e : entries_)
    if (!e.sleep->ended()) out.push_back(toSeconds(e.due) - toSeconds(now_));
  std::sort(out.begin(), out.end());
  return out;
}

bool ManualLoopTimer::awaitSleepers(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return liveLocked() == count; });
}

}  // namespace norl
