#include "providers/support/SingleFlight.h"

namespace norl {

void SingleFlight::run(const std::function<void()>& work) {
  std::unique_lock lock(mutex_);
  // The run that serves this call: the next one to begin. Its outcome is shared by every call it
  // serves and lives as long as the last of them, however late that one wakes.
  if (!next_) next_ = std::make_shared<Outcome>();
  const std::shared_ptr<Outcome> mine = next_;
  for (;;) {
    if (mine->done) {
      if (mine->failure) std::rethrow_exception(mine->failure);
      return;
    }
    if (!running_ && next_ == mine) {
      running_ = true;
      next_.reset();
      ++started_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      running_ = false;
      mine->failure = failure;
      mine->done = true;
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

size_t SingleFlight::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace norl
