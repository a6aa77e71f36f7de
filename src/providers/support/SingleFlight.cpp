#include "providers/support/SingleFlight.h"

namespace norl {

void SingleFlight::run(const std::function<void()>& work) {
  std::unique_lock lock(mutex_);
  // The run that serves this call: the next one to begin.
  const uint64_t target = started_ + 1;
  for (;;) {
    if (completed_ >= target) {
      auto it = failures_.find(target);
      if (it != failures_.end() && it->second) std::rethrow_exception(it->second);
      return;
    }
    if (!running_ && started_ < target) {
      running_ = true;
      started_ = target;
      lock.unlock();
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      running_ = false;
      completed_ = target;
      // Keep a few outcomes for callers that wake late; older ones are no longer waited for.
      failures_[target] = failure;
      while (!failures_.empty() && failures_.begin()->first + 8 < target)
        failures_.erase(failures_.begin());
      done_.notify_all();
      continue;
    }
    ++waiting_;
    done_.wait(lock);
    --waiting_;
  }
}

uint64_t SingleFlight::runs() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace norl

namespace norl {
size_t SingleFlight::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}
}  // namespace norl
