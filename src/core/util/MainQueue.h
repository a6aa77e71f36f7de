#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/util/Clock.h"

namespace norl {

// The way background code reaches the main thread. The app installs a Qt-backed queue; tests and
// command-line runs use one of the two below.
class MainQueue {
 public:
  using Task = std::function<void()>;
  virtual ~MainQueue() = default;
  // Runs task on the main thread as soon as it can.
  virtual void post(Task task) = 0;
  // Runs task on the main thread once delay has passed.
  virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
};

// A queue that runs nothing by itself: tests call runReady() and advance its clock, so no test
// waits on wall-clock time.
class ManualMainQueue final : public MainQueue {
 public:
  explicit ManualMainQueue(const Clock& clock) : clock_(clock) {}
  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  // Runs every task that is due by the clock's present (and tasks those post that are due too);
  // returns how many ran.
  size_t runReady();
  [[nodiscard]] size_t pending() const;

 private:
  struct Item {
    Date due;
    uint64_t seq;
    Task task;
  };
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  uint64_t seq_ = 0;
};

// A queue served by the thread that calls run(), until stop().
class LoopMainQueue final : public MainQueue {
 public:
  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  void run();
  void stop();

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    Task task;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  uint64_t seq_ = 0;
  bool stopped_ = false;
};

}  // namespace norl
