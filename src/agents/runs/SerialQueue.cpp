#include "agents/runs/SerialQueue.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/util/ThreadPriority.h"

namespace norl {

struct SerialQueue::State {
  struct Item {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    Task task;
    std::shared_ptr<WorkItem> handle;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Item> items;
  uint64_t seq = 0;
  bool closed = false;
  bool busy = false;  // a task is running
  std::thread::id thread;
  std::condition_variable idle;
};

namespace {

void serve(std::shared_ptr<SerialQueue::State> s) {
  std::unique_lock lock(s->mutex);
  s->thread = std::this_thread::get_id();
  while (!s->closed) {
    if (s->items.empty()) {
      s->cv.wait(lock);
      continue;
    }
    auto next = s->items.begin();
    for (auto it = s->items.begin(); it != s->items.end(); ++it)
      if (it->due < next->due || (it->due == next->due && it->seq < next->seq)) next = it;
    if (next->due > std::chrono::steady_clock::now()) {
      // A copy: the wait reads the time again after waking, when async or close may have moved
      // or freed the items.
      const auto due = next->due;
      s->cv.wait_until(lock, due);
      continue;
    }
    auto item = std::move(*next);
    s->items.erase(next);
    s->busy = true;
    lock.unlock();
    if (!item.handle || !item.handle->isCancelled()) item.task();
    item = {};  // let go of what the task held before taking the lock again
    lock.lock();
    s->busy = false;
    s->idle.notify_all();
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label, ThreadPriority priority)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  // The thread owns the state, so the queue may be destroyed from one of its own tasks.
  startThread(priority, [state = state_] { serve(state); }).detach();
}

SerialQueue::~SerialQueue() {
  close();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->items.push_back({std::chrono::steady_clock::now(), state_->seq++, std::move(task), {}});
  }
  state_->cv.notify_all();
}

std::shared_ptr<WorkItem> SerialQueue::asyncAfter(std::chrono::duration<double> delay, Task task) {
  auto handle = std::make_shared<WorkItem>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return handle;
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    state_->items.push_back({due, state_->seq++, std::move(task), handle});
  }
  state_->cv.notify_all();
  return handle;
}

void SerialQueue::close() {
  std::vector<State::Item> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->items);
  }
  state_->cv.notify_all();
  // dropped goes out of scope here, outside the lock.
}

void SerialQueue::closeAndWait() {
  close();
  std::unique_lock lock(state_->mutex);
  if (state_->thread == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [&] { return !state_->busy; });
}

}  // namespace norl
