#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "providers/imap/IMAPError.h"

namespace norl::imap {

// Makes count batches on a thread of its own (make(i, reads)) while the calling thread writes the
// one made before (write(batch, reads, written)): one batch is written while the next is made,
// and the one after is begun only once that one is taken, so at most two are held. written is
// what the last write noted, for the writer to compare with what the next batch's making read.
// idle() runs on the writing thread before it waits for a batch not made yet (not before one
// that is ready). An error of either side ends both and reaches the caller, as does stop (as a
// closed connection); the maker is waited for before this returns or throws.
template <class Reads, class Written, class Make, class Write, class Idle>
void writeWhileMaking(size_t count, Make&& make, Write&& write, Idle&& idle, std::stop_token stop) {
  using Made = std::invoke_result_t<Make&, size_t, Reads&>;
  struct Handover {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<Made> made;
    Reads reads;
    std::exception_ptr error;
  } h;
  std::jthread maker([&](std::stop_token quit) {
    try {
      for (size_t i = 0; i < count; ++i) {
        {
          std::unique_lock lock(h.mutex);
          if (!h.changed.wait(lock, quit, [&] { return !h.made; })) return;
        }
        Reads reads;
        Made made = make(i, reads);
        std::lock_guard lock(h.mutex);
        h.made.emplace(std::move(made));
        h.reads = std::move(reads);
        h.changed.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(h.mutex);
      h.error = std::current_exception();
      h.changed.notify_all();
    }
  });
  Written written;
  for (size_t i = 0; i < count; ++i) {
    std::optional<Made> made;
    Reads reads;
    {
      std::unique_lock lock(h.mutex);
      if (!h.made && !h.error) {
        lock.unlock();
        idle();
        lock.lock();
      }
      if (!h.changed.wait(lock, stop, [&] { return h.made || h.error; })) throw IMAPError::closed();
      if (!h.made) std::rethrow_exception(h.error);
      made = std::move(h.made);
      h.made.reset();
      reads = std::move(h.reads);
      h.changed.notify_all();
    }
    write(*made, reads, written);
  }
}

}  // namespace norl::imap
