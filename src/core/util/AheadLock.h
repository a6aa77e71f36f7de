#pragma once

// A lock whose takers in an Ahead scope go before every other waiting taker: for the owner's own
// changes, which the window waits on while agents or a sync hold the same lock by turns. A plain
// mutex lets whichever waiter the kernel wakes first take it, so the owner could wait behind
// every writer already queued. Ahead takers among themselves, and the others among themselves,
// take it in no set order. Not recursive.

#include <condition_variable>
#include <mutex>

namespace norl {

class AheadLock {
 public:
  // While one is alive, the calling thread's takings of any AheadLock go ahead. Scopes nest.
  class Scope {
   public:
    Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();
    // Whether the calling thread is in one.
    [[nodiscard]] static bool active();
  };

  AheadLock() = default;
  AheadLock(const AheadLock&) = delete;
  AheadLock& operator=(const AheadLock&) = delete;

  void lock();
  void unlock();

  // How many takers wait now, ahead and not: for tests that must know a taker is queued.
  [[nodiscard]] int waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable aheadTurn_;
  std::condition_variable otherTurn_;
  bool held_ = false;  // all guarded by mutex_
  int aheadWaiting_ = 0;
  int othersWaiting_ = 0;
};

}  // namespace norl
