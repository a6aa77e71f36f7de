#pragma once

// A serial queue on a thread of its own: tasks run one at a time in the order they were queued,
// delayed tasks once their time has come (on the steady clock).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/util/ThreadPriority.h"

namespace norl {

// A delayed task that can still be called off.
class WorkItem {
 public:
  void cancel() { cancelled_ = true; }
  [[nodiscard]] bool isCancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

class SerialQueue {
 public:
  using Task = std::function<void()>;

  // Agents' runs and the routine pass a lower priority than the window's.
  explicit SerialQueue(std::string label, ThreadPriority priority = ThreadPriority::normal);
  // Drops what has not run yet. Safe to call from one of the queue's own tasks.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }

  void async(Task task);
  std::shared_ptr<WorkItem> asyncAfter(std::chrono::duration<double> delay, Task task);
  // Runs nothing more and drops every waiting task (and what it holds).
  void close();
  // close, then waits for the task that is running to end; from one of the queue's own tasks it
  // only closes.
  void closeAndWait();

  struct State;

 private:
  std::string label_;
  std::shared_ptr<State> state_;
};

}  // namespace norl
