/*
 * A ticket lock: lock() draws a number and sleeps until serving_ reaches it, and unlock() advances
 * serving_ by one.
 */
#include "providers/imap/AsyncMutex.h"

namespace norl::imap {

void AsyncMutex::lock() {
  std::unique_lock guard(mutex_);
  const uint64_t ticket = nextTicket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void AsyncMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // All are woken because only the holder of the next ticket may proceed.
  turn_.notify_all();
}

bool AsyncMutex::locked() const {
  std::lock_guard guard(mutex_);
  return nextTicket_ != serving_;
}

size_t AsyncMutex::waiting() const {
  std::lock_guard guard(mutex_);
  // The holder is not a waiter: next 5 and serving 2 leave tickets 3 and 4, so 2.
  return nextTicket_ == serving_ ? 0 : static_cast<size_t>(nextTicket_ - serving_ - 1);
}

}  // namespace norl::imap
