/*
 * Keeps tasks in an unsorted list under a mutex and runs those that are due, earliest first and in
 * posting order where times tie. ManualMainQueue goes by the given clock and runs tasks inside
 * runReady(); LoopMainQueue goes by the steady clock and sleeps in run() until there is work. Both
 * take a task off the list and release the lock before calling it, so a task may itself post.
 */
#include "core/util/MainQueue.h"

#include <algorithm>

namespace norl {

void ManualMainQueue::post(Task task) { postAfter(std::chrono::milliseconds(0), std::move(task)); }

void ManualMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
  std::lock_guard lock(mutex_);
  items_.push_back({clock_.now() + delay, seq_++, std::move(task)});
}

size_t ManualMainQueue::runReady() {
  size_t ran = 0;
  for (;;) {
    Task next;
    {
      std::lock_guard lock(mutex_);
      // The clock is read again for each task, so one that advances it can make others due.
      const Date now = clock_.now();
      auto best = items_.end();
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->due > now) continue;
        if (best == items_.end() || it->due < best->due ||
            (it->due == best->due && it->seq < best->seq))
          best = it;
      }
      if (best == items_.end()) return ran;
      next = std::move(best->task);
      items_.erase(best);
    }
    next();
    ++ran;
  }
}

size_t ManualMainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void LoopMainQueue::post(Task task) { postAfter(std::chrono::milliseconds(0), std::move(task)); }

void LoopMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back({std::chrono::steady_clock::now() + delay, seq_++, std::move(task)});
  }
  cv_.notify_all();
}

void LoopMainQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (items_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto best = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      return a.due < b.due || (a.due == b.due && a.seq < b.seq);
    });
    if (best->due > std::chrono::steady_clock::now()) {
      // A post or stop also ends this wait, and the choice is made afresh, since an earlier task
      // may have come in.
      cv_.wait_until(lock, best->due);
      continue;
    }
    Task task = std::move(best->task);
    items_.erase(best);
    lock.unlock();
    task();
    lock.lock();
  }
}

// A running task finishes first; queued ones stay unrun, and stopped_ is never reset, so a later
// run() returns at once.
void LoopMainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace norl
