#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/util/Clock.h"

namespace norl {

// One sleep of a background loop. end() wakes it early; calling it again does nothing.
class Sleep {
 public:
  void end();
  [[nodiscard]] bool ended() const;

 private:
  friend class SystemLoopTimer;
  friend class ManualLoopTimer;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool ended_ = false;
  std::function<void()> onEnd_;
};

// The present and the wait primitive of background loops. Tests put a ManualLoopTimer in place, so
// no test sleeps real seconds.
class LoopTimer : public Clock {
 public:
  // Longest single wait; longer requests (and non-finite ones) are cut to this.
  static constexpr double kMaxWait = 86400;

  // Blocks until `sleep` is ended, `seconds` have passed by this timer, or `stop` is requested.
  virtual void wait(Sleep& sleep, double seconds, std::stop_token stop) = 0;

  // `seconds` as a finite wait in [0, kMaxWait]; NaN counts as no wait.
  [[nodiscard]] static double clampWait(double seconds) noexcept;
};

// Real time: waits on a condition variable with a steady-clock deadline.
class SystemLoopTimer final : public LoopTimer {
 public:
  [[nodiscard]] Date now() const override { return std::chrono::system_clock::now(); }
  void wait(Sleep& sleep, double seconds, std::stop_token stop) override;
  static SystemLoopTimer& shared();
};

// Time that moves only when a test says so. advance() ends every sleep whose time has come, as a
// timer firing would.
class ManualLoopTimer final : public LoopTimer {
 public:
  explicit ManualLoopTimer(Date start) : now_(start) {}
  [[nodiscard]] Date now() const override;
  void wait(Sleep& sleep, double seconds, std::stop_token stop) override;

  void advance(double seconds);
  // Sleeps that are waiting and not yet ended.
  [[nodiscard]] size_t sleepers() const;
  // The seconds each waiting sleep still has to go, ascending.
  [[nodiscard]] std::vector<double> remaining() const;
  // Blocks until exactly `count` sleeps wait (not ended); false when that does not happen within
  // `limit` of real time (a safety net against a hung test, not a timing assumption).
  bool awaitSleepers(size_t count,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  struct Entry {
    Sleep* sleep;
    Date due;
  };
  [[nodiscard]] size_t liveLocked() const;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Date now_;
  std::vector<Entry> entries_;
};

}  // namespace norl
