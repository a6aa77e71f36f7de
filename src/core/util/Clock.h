#pragma once

#include <chrono>
#include <mutex>

namespace norl {

using Seconds = std::chrono::duration<double>;
// Stored JSON keeps dates as seconds since 1970 in a double; a time point over the same double
// reads back and writes out exactly what was stored. system_clock::now() converts implicitly.
using Date = std::chrono::time_point<std::chrono::system_clock, Seconds>;

[[nodiscard]] inline double toSeconds(Date d) noexcept { return d.time_since_epoch().count(); }
[[nodiscard]] inline Date dateFromSeconds(double seconds) noexcept { return Date(Seconds(seconds)); }
// Adds (possibly fractional) seconds to a date.
[[nodiscard]] inline Date addSeconds(Date d, double seconds) noexcept {
  return Date(d.time_since_epoch() + Seconds(seconds));
}

// The present, injectable so tests can fix it.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Date now() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Date now() const override { return std::chrono::system_clock::now(); }
  // The process-wide real clock.
  static const SystemClock& shared();
};

// A clock that only moves when told to.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Date start) : now_(start) {}
  [[nodiscard]] Date now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(Date d) {
    std::lock_guard lock(mutex_);
    now_ = d;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ = addSeconds(now_, seconds);
  }

 private:
  mutable std::mutex mutex_;
  Date now_;
};

}  // namespace norl
