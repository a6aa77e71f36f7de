#include "core/util/UpkeepRunner.h"

#include <exception>
#include <utility>

#include "core/util/Log.h"
#include "core/util/ThreadPriority.h"

namespace norl {

UpkeepRunner::~UpkeepRunner() {
  stop();
}

void UpkeepRunner::add(std::string name, Step step) {
  std::lock_guard guard(mutex_);
  jobs_.push_back({std::move(name), std::move(step)});
}

void UpkeepRunner::start() {
  std::lock_guard guard(mutex_);
  if (running_ || jobs_.empty()) return;
  if (thread_.joinable()) thread_.join();  // a run that ended by itself
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void UpkeepRunner::stop() {
  std::jthread thread;
  {
    std::lock_guard guard(mutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

bool UpkeepRunner::waitUntilIdle() {
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [&] { return !running_; });
  return jobs_.empty();
}

bool UpkeepRunner::idle() const {
  std::lock_guard guard(mutex_);
  return !running_;
}

void UpkeepRunner::run(std::stop_token stop) {
  // Below the window and the owner's changes, as the syncs are; not the idle class, which a
  // busy processor would hold off while a batch holds the store's write lock.
  lowerThisThread(ThreadPriority::background);
  for (;;) {
    Job job;
    {
      std::lock_guard guard(mutex_);
      if (jobs_.empty() || stop.stop_requested()) {
        running_ = false;
        changed_.notify_all();
        return;
      }
      job = jobs_.front();
    }
    bool more = false;
    try {
      more = job.step(stop);
    } catch (const std::exception& e) {
      Log::core.error("%{public}s failed: %{public}s", job.name, e.what());
    } catch (...) {
      Log::core.error("%{public}s failed: %{public}s", job.name, "unknown error");
    }
    if (more) continue;
    std::lock_guard guard(mutex_);
    if (!jobs_.empty()) jobs_.erase(jobs_.begin());
  }
}

}  // namespace norl
