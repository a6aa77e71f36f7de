#include "core/util/OwnerFirst.h"

#include <sched.h>

#include <algorithm>

namespace norl {
namespace {

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

OwnerFirst& OwnerFirst::shared() {
  // Never freed: agent threads may still pass through it while the process exits.
  static OwnerFirst* gate = new OwnerFirst;
  return *gate;
}

OwnerFirst::OwnerFirst()
    : quietNs_(std::chrono::nanoseconds(std::chrono::seconds(1)).count()),
      bound_(std::max<size_t>(1, usableCores() / 2)) {}

void OwnerFirst::ownerActed() {
  lastAct_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

OwnerFirst::Clock::time_point OwnerFirst::activeUntil() const {
  const int64_t last = lastAct_.load(std::memory_order_relaxed);
  if (last == 0) return {};
  return Clock::time_point(Clock::duration(last)) +
         std::chrono::nanoseconds(quietNs_.load(std::memory_order_relaxed));
}

bool OwnerFirst::ownerActive() const {
  return Clock::now() < activeUntil();
}

OwnerFirst::AgentCall::AgentCall(OwnerFirst& gate) : gate_(gate) {
  std::unique_lock g(gate_.mutex_);
  if (gate_.running_ >= gate_.bound_ && gate_.ownerActive()) {
    const auto began = Clock::now();
    ++gate_.waiting_;
    ++gate_.waitedCalls_;
    // The owner's quiet frees every place; no one tells of it, so each wait ends by then.
    while (gate_.running_ >= gate_.bound_) {
      const auto until = gate_.activeUntil();
      if (Clock::now() >= until) break;
      gate_.freed_.wait_until(g, until);
    }
    --gate_.waiting_;
    waited_ = Clock::now() - began;
  }
  ++gate_.running_;
}

OwnerFirst::AgentCall::~AgentCall() {
  {
    std::lock_guard g(gate_.mutex_);
    --gate_.running_;
  }
  gate_.freed_.notify_one();
}

void OwnerFirst::setBound(size_t bound) {
  {
    std::lock_guard g(mutex_);
    bound_ = std::max<size_t>(1, bound);
  }
  freed_.notify_all();
}

size_t OwnerFirst::bound() const {
  std::lock_guard g(mutex_);
  return bound_;
}

void OwnerFirst::setQuietAfter(std::chrono::milliseconds quiet) {
  quietNs_ = std::chrono::nanoseconds(quiet).count();
  freed_.notify_all();
}

size_t OwnerFirst::running() const {
  std::lock_guard g(mutex_);
  return running_;
}

size_t OwnerFirst::waiting() const {
  std::lock_guard g(mutex_);
  return waiting_;
}

uint64_t OwnerFirst::waitedCalls() const {
  std::lock_guard g(mutex_);
  return waitedCalls_;
}

}  // namespace norl
