/*
 * A thread waits out the limit unless the destructor stops it first; if the limit passes, it runs
 * lastWords_ and ends the process.
 */
#include "app/shell/QuitGuard.h"

#include <cstdlib>
#include <utility>

namespace norl {

QuitGuard::QuitGuard(std::chrono::milliseconds limit, std::function<void()> lastWords)
    : limit_(limit), lastWords_(std::move(lastWords)) {}

QuitGuard::~QuitGuard() {
  if (thread_.joinable()) {
    thread_.request_stop();
    done_.notify_all();
    thread_.join();
  }
}

void QuitGuard::arm() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    {
      std::unique_lock lock(mutex_);
      if (done_.wait_for(lock, stop, limit_, [] { return false; }) || stop.stop_requested()) return;
    }
    if (lastWords_) lastWords_();
    // _Exit runs no static destructors or exit handlers, so a stuck thread cannot hold it up.
    std::_Exit(0);
  });
}

}  // namespace norl
