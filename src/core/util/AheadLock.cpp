#include "core/util/AheadLock.h"

namespace norl {

namespace {
thread_local int aheadScopes = 0;
}

AheadLock::Scope::Scope() {
  ++aheadScopes;
}

AheadLock::Scope::~Scope() {
  --aheadScopes;
}

bool AheadLock::Scope::active() {
  return aheadScopes > 0;
}

void AheadLock::lock() {
  std::unique_lock guard(mutex_);
  if (Scope::active()) {
    ++aheadWaiting_;
    aheadTurn_.wait(guard, [&] { return !held_; });
    --aheadWaiting_;
  } else {
    ++othersWaiting_;
    otherTurn_.wait(guard, [&] { return !held_ && aheadWaiting_ == 0; });
    --othersWaiting_;
  }
  held_ = true;
}

void AheadLock::unlock() {
  std::unique_lock guard(mutex_);
  held_ = false;
  // One waiter is woken for each release: whoever takes the lock in between (a taker that found
  // it free) wakes the next one on its own release, so no waiter is left asleep while it is free.
  // The signal goes after the mutex is let go, so the woken thread does not block on it at once.
  const bool ahead = aheadWaiting_ > 0;
  const bool others = othersWaiting_ > 0;
  guard.unlock();
  if (ahead)
    aheadTurn_.notify_one();
  else if (others)
    otherTurn_.notify_one();
}

int AheadLock::waiting() const {
  std::lock_guard guard(mutex_);
  return aheadWaiting_ + othersWaiting_;
}

}  // namespace norl
