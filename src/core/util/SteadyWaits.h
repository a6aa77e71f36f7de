#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/util/Clock.h"
#include "core/util/MonotonicClock.h"

namespace norl {

// Waits stored as the wall time they end at (an outbox item's sendAfter, the routine's resumeAt)
// and kept on a monotonic clock as well, so a wall clock set back never holds one for the length
// of the step: a wait is over once its wall time has come or its own length has passed on the
// monotonic clock, whichever is first. The stored wall times stay as they are. Safe from any
// thread.
class SteadyWaits {
 public:
  // Keeps the reference; the clock must outlive this object.
  explicit SteadyWaits(const MonotonicClock& steady) : steady_(steady) {}

  // A wait of `seconds` begins now under `key`, stored as ending at `until`.
  void begin(const std::string& key, Date until, double seconds);
  // Whether the wait under `key`, stored as ending at `until`, is over at the wall time `now`. A
  // wait not begun here (one an earlier run stored, or one whose end was changed elsewhere)
  // counts from this first look with what the wall clock leaves of it, at most `longest` seconds.
  [[nodiscard]] bool over(const std::string& key, Date until, Date now, double longest);
  // Forgets the waits under keys not in `keys`.
  void keepOnly(const std::set<std::string>& keys);

 private:
  struct Wait {
    Date until;
    double endsAt;  // on the monotonic clock
  };
  const MonotonicClock& steady_;
  std::mutex mutex_;
  std::map<std::string, Wait> waits_;
};

}  // namespace norl
