#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace norl::imap {

// A first-come-first-served lock: waiters get it strictly in the order they asked, handed over
// directly so no newcomer slips in between. Not re-entrant; waiting has no time-out.
class AsyncMutex {
 public:
  void lock();
  void unlock();
  [[nodiscard]] bool locked() const;
  // Callers waiting for the lock (for tests that line them up).
  [[nodiscard]] size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace norl::imap
