/*
 * Runs searches on a fixed set of threads that all execute loop(). A request moves from waiting_
 * to an entry in running_ and, if not stopped meanwhile, ends as the answer in found_ for take()
 * to collect. All three are guarded by mutex_, and changed_ wakes both idle threads and callers of
 * wait().
 */
#include "app/state/shell/CommandSearcher.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace norl {

CommandSearcher::CommandSearcher(Search search, std::function<void()> ready)
    : search_(std::move(search)), ready_(std::move(ready)) {
  for (size_t i = 0; i < kThreads; ++i)
    threads_.emplace_back([this](std::stop_token ending) { loop(std::move(ending)); });
}

CommandSearcher::~CommandSearcher() {
  // Clearing the waiting request first matters: a thread told to end would still pick it up, as
  // its wait returns true while one exists.
  cancel();
  for (auto& t : threads_) t.request_stop();
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void CommandSearcher::stopRunning() {
  for (Running& r : running_) r.stop.request_stop();
}

void CommandSearcher::request(Request request) {
  {
    std::lock_guard lock(mutex_);
    const bool isRunning = std::any_of(running_.begin(), running_.end(), [&](const Running& r) {
      // A stopped search does not count as running, since its answer will be dropped; the same
      // revision may then be asked for again.
      return r.revision == request.revision && !r.stop.stop_requested();
    });
    if ((waiting_ && waiting_->revision == request.revision) || isRunning ||
        (found_ && found_->request.revision == request.revision))
      return;
    waiting_ = std::move(request);
    found_.reset();
    stopRunning();
  }
  changed_.notify_all();
}

void CommandSearcher::cancel() {
  std::lock_guard lock(mutex_);
  waiting_.reset();
  found_.reset();
  stopRunning();
}

std::optional<CommandSearcher::Found> CommandSearcher::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(found_, std::nullopt);
}

void CommandSearcher::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !waiting_ && running_.empty(); });
}

void CommandSearcher::loop(std::stop_token ending) {
  pthread_setname_np(pthread_self(), "norl-barsearch");  // found by name in a profile
  std::unique_lock lock(mutex_);
  while (true) {
    if (!changed_.wait(lock, ending, [this] { return waiting_.has_value(); })) return;
    Found found{std::move(*waiting_), {}, nullptr};
    waiting_.reset();
    // List iterators stay valid while the other thread adds or removes its own entry, so this one
    // can be erased later.
    const auto mine = running_.insert(running_.end(), Running{found.request.revision, {}});
    const std::stop_token stop = mine->stop.get_token();
    lock.unlock();
    try {
      found.results = search_(found.request, stop);
    } catch (...) {
      found.error = std::current_exception();
    }
    lock.lock();
    running_.erase(mine);
    // A stopped search was asked for something the owner no longer wants: its answer goes.
    const bool answered = !stop.stop_requested();
    if (answered) found_ = std::move(found);
    changed_.notify_all();
    if (answered) {
      // Unlocked so that ready_ may call take(), which locks the same mutex. A caller of wait()
      // can therefore return before ready_ has run.
      lock.unlock();
      ready_();
      lock.lock();
    }
  }
}

}  // namespace norl
