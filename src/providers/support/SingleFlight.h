#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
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
  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t started_ = 0;
  uint64_t completed_ = 0;
  size_t waiting_ = 0;
  std::map<uint64_t, std::exception_ptr> failures_;
};

}  // namespace norl
