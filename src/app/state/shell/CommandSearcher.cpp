#include "app/state/shell/CommandSearcher.h"

#include <pthread.h>

#include <utility>

namespace norl {

CommandSearcher::CommandSearcher(Search search, std::function<void()> ready)
    : search_(std::move(search)),
      ready_(std::move(ready)),
      thread_([this](std::stop_token ending) { loop(std::move(ending)); }) {}

CommandSearcher::~CommandSearcher() {
  cancel();
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

void CommandSearcher::request(Request request) {
  {
    std::lock_guard lock(mutex_);
    if ((waiting_ && waiting_->revision == request.revision) || running_ == request.revision ||
        (found_ && found_->request.revision == request.revision))
      return;
    waiting_ = std::move(request);
    found_.reset();
    if (running_) runningStop_.request_stop();
  }
  changed_.notify_all();
}

void CommandSearcher::cancel() {
  std::lock_guard lock(mutex_);
  waiting_.reset();
  found_.reset();
  if (running_) runningStop_.request_stop();
}

std::optional<CommandSearcher::Found> CommandSearcher::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(found_, std::nullopt);
}

void CommandSearcher::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !waiting_ && !running_; });
}

void CommandSearcher::loop(std::stop_token ending) {
  pthread_setname_np(pthread_self(), "norl-barsearch");  // found by name in a profile
  std::unique_lock lock(mutex_);
  while (true) {
    if (!changed_.wait(lock, ending, [this] { return waiting_.has_value(); })) return;
    Found found{std::move(*waiting_), {}, nullptr};
    waiting_.reset();
    running_ = found.request.revision;
    runningStop_ = std::stop_source();
    const std::stop_token stop = runningStop_.get_token();
    lock.unlock();
    try {
      found.results = search_(found.request, stop);
    } catch (...) {
      found.error = std::current_exception();
    }
    lock.lock();
    running_.reset();
    // A stopped search was asked for something the owner no longer wants: its answer goes.
    const bool answered = !stop.stop_requested();
    if (answered) found_ = std::move(found);
    changed_.notify_all();
    if (answered) {
      lock.unlock();
      ready_();
      lock.lock();
    }
  }
}

}  // namespace norl
