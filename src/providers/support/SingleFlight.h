#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace norl {

// Runs one piece of work at a time. A call that arrives while a run is going waits for the next
// run instead, and every call that arrives during the same run shares that one next run: a burst
// of requests during a pass leads to exactly one more pass. Each caller gets the outcome (the
// exception, if any) of the run that served it.
class SingleFlight {
 public:
  void run(const std::function<void()>& work);
  // Runs begun so far (for tests).
  [[nodiscard]] uint64_t runs() const;
  // Calls waiting for a later run (for tests).
  [[nodiscard]] size_t waiting() const;

 private:
  struct Outcome {
    bool done = false;
    std::exception_ptr failure;
  };

  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t started_ = 0;
  size_t waiting_ = 0;
  std::shared_ptr<Outcome> next_;  // the run that has callers but has not begun
};

}  // namespace norl
