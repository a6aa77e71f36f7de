#include "core/util/OwnerFirst.h"

#include <sched.h>

#include <algorithm>

#include "core/util/ThreadPriority.h"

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
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t before = lastAct_.exchange(now, std::memory_order_relaxed);
  // Only the first key after a quiet moment lowers the threads: the others find them lowered, or
  // lower themselves as they start.
  if (before != 0 && now - before < quietNs_.load(std::memory_order_relaxed)) return;
  std::lock_guard g(wayMutex_);
  lowerGivingWay();
}

void OwnerFirst::lowerGivingWay() {
  for (auto& [tid, lowered] : givingWay_) {
    if (lowered) continue;
    sched_param param{};
    if (::sched_setscheduler(tid, SCHED_IDLE, &param) != 0) continue;
    lowered = true;
    ++lowered_;
  }
}

OwnerFirst::GivesWay::GivesWay(OwnerFirst& gate) : gate_(gate), tid_(currentThreadId()) {
  std::lock_guard g(gate_.wayMutex_);
  gate_.givingWay_.emplace(tid_, false);
  // After the insertion: a key from now on finds this thread, one before it is seen here.
  if (gate_.ownerActive()) gate_.lowerGivingWay();
}

OwnerFirst::GivesWay::~GivesWay() {
  std::lock_guard g(gate_.wayMutex_);
  auto it = gate_.givingWay_.find(tid_);
  if (it->second) --gate_.lowered_;
  gate_.givingWay_.erase(it);
}

bool OwnerFirst::GivesWay::keepsItsLevel() {
  std::lock_guard g(gate_.wayMutex_);
  return !gate_.givingWay_.at(tid_) || gate_.ownerActive();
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

size_t OwnerFirst::givingWay() const {
  std::lock_guard g(wayMutex_);
  return givingWay_.size();
}

size_t OwnerFirst::lowered() const {
  std::lock_guard g(wayMutex_);
  return lowered_;
}

}  // namespace norl
