#pragma once

// The session's clock in a test, and the end a wait for bytes that never come meets on it: the
// test moves the clock to where the wait's time runs out, so the wait costs no wall time and the
// session takes the same road as after a real time-out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "providers/imap/SessionClock.h"

namespace norl::test {

// The steady clock moved on by the time the test skipped.
class SteppedClock final : public imap::SessionClock {
 public:
  [[nodiscard]] time_point now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped_.load());
  }
  void advance(double seconds) {
    skipped_ +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))
            .count();
  }
  // Moves the clock on to the point (never back).
  void advanceTo(time_point point) {
    const auto ahead = point - now();
    if (ahead.count() > 0) skipped_ += std::chrono::nanoseconds(ahead).count();
  }
  [[nodiscard]] double skippedSeconds() const { return static_cast<double>(skipped_.load()) / 1e9; }

 private:
  std::atomic<int64_t> skipped_{0};
};

// A read that waits for bytes a test holds back, ended as the real stream ends it when its time
// runs out: the clock moves to the limit the client set (else past the stream's own read
// time-out) and the read fails.
[[noreturn]] void timeOutRead(SteppedClock& clock,
                              std::optional<imap::SessionClock::time_point> limit,
                              const std::string& label = "the test server",
                              double readTimeout = 60);

}  // namespace norl::test
