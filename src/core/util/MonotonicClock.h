#pragma once

#include <mutex>
#include <stop_token>
#include <vector>

namespace norl {

// Time that only moves forward (a clock set back on this computer does not move it): the one way
// the sources sleep, and what measures waits that a wall clock's jump must not stretch (the
// outbox's undo windows, the routine's retries). Tests put a ManualMonotonicClock in place, so no
// test sleeps real time.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Seconds since an arbitrary start.
  [[nodiscard]] virtual double now() const = 0;
  // Sleeps the seconds (none when not positive or not a number); false when `stop` cut it short.
  virtual bool sleep(double seconds, std::stop_token stop) = 0;
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  [[nodiscard]] double now() const override;
  bool sleep(double seconds, std::stop_token stop) override;
  static SystemMonotonicClock& shared();
};

// A clock that moves only when told to; a sleep moves it by the sleep's length at once.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  explicit ManualMonotonicClock(double start = 1000) : now_(start) {}
  [[nodiscard]] double now() const override;
  bool sleep(double seconds, std::stop_token stop) override;
  void advance(double seconds);
  // Every sleep asked for, in order.
  [[nodiscard]] std::vector<double> sleeps() const;

 private:
  mutable std::mutex mutex_;
  double now_;
  std::vector<double> sleeps_;
};

}  // namespace norl
