#pragma once

// A condition that makes many calls fail the same way (the data folder away, a full disk): one
// log line when it starts, one when it is over with how often it was met meanwhile, where a line
// for each failure flooded the log with tens of thousands.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/Log.h"

namespace norl {

class ConditionLog {
 public:
  // `started` and `ended` are formats: `started` gets the first failure's detail
  // ("%{public}s"), `ended` the number of failures while it lasted ("%ld").
  ConditionLog(const Logger& logger, std::string started, std::string ended)
      : logger_(logger), started_(std::move(started)), ended_(std::move(ended)) {}

  // One failure under the condition; the first since it started is logged with its detail.
  void met(std::string_view detail) {
    std::lock_guard guard(mutex_);
    ++count_;
    if (on_.exchange(true)) return;
    logger_.error(started_, detail);
  }
  // The condition is over: one line with the count, if it had started.
  void over() {
    if (!on_.load(std::memory_order_relaxed)) return;
    std::lock_guard guard(mutex_);
    if (!on_.exchange(false)) return;
    logger_.info(ended_, static_cast<int64_t>(count_));
    count_ = 0;
  }
  [[nodiscard]] bool active() const { return on_.load(); }

 private:
  const Logger& logger_;
  const std::string started_;
  const std::string ended_;
  std::mutex mutex_;
  std::atomic<bool> on_{false};
  uint64_t count_ = 0;  // guarded by mutex_
};

}  // namespace norl
