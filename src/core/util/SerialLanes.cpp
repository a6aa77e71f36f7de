#include "core/util/SerialLanes.h"

#include <algorithm>
#include <vector>

#include "core/util/ThreadPriority.h"

namespace norl {

SerialLanes::~SerialLanes() {
  stop();
}

void SerialLanes::post(const std::string& lane, std::function<void()> work) {
  std::lock_guard guard(mutex_);
  if (stopping_) return;
  Lane& l = lanes_[lane];
  l.work.push_back(std::move(work));
  if (l.running) return;
  // The earlier thread of the lane has said it is done; it only returns now.
  if (l.thread.joinable()) l.thread.join();
  l.running = true;
  // The owner's pushes go on these lanes: at the process's priority, even when an agent's call or
  // a sync posts the first work of a lane.
  l.thread = startThread(ThreadPriority::normal, [this, &l] { run(l); });
}

void SerialLanes::run(Lane& lane) {
  std::unique_lock guard(mutex_);
  while (!lane.work.empty()) {
    std::function<void()> work = std::move(lane.work.front());
    lane.work.pop_front();
    guard.unlock();
    try {
      work();
    } catch (...) {
    }
    work = nullptr;
    guard.lock();
  }
  lane.running = false;
  idle_.notify_all();
}

void SerialLanes::waitIdle() {
  std::unique_lock guard(mutex_);
  idle_.wait(guard, [&] {
    return std::none_of(lanes_.begin(), lanes_.end(),
                        [](const auto& entry) { return entry.second.running; });
  });
}

void SerialLanes::stop() {
  stop(std::chrono::milliseconds::max(), nullptr);
}

void SerialLanes::stop(std::chrono::milliseconds grace, const std::function<void()>& overdue) {
  const auto idle = [&] {
    return std::none_of(lanes_.begin(), lanes_.end(),
                        [](const auto& entry) { return entry.second.running; });
  };
  std::vector<std::thread> threads;
  {
    std::unique_lock guard(mutex_);
    stopping_ = true;
    for (auto& [name, lane] : lanes_) lane.work.clear();
    const bool ended = grace == std::chrono::milliseconds::max()
                           ? (idle_.wait(guard, idle), true)
                           : idle_.wait_for(guard, grace, idle);
    if (!ended && overdue) {
      guard.unlock();
      overdue();
      guard.lock();
    }
    idle_.wait(guard, idle);
    for (auto& [name, lane] : lanes_)
      if (lane.thread.joinable()) threads.push_back(std::move(lane.thread));
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace norl
