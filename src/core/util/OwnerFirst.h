#pragma once

// The owner's keys before the agents' calls. The window says when the owner pressed a key; while
// the last one is recent, only a few agent calls run at once (by default one for every two cores
// the process may use) and the others wait for a place. A waiting call never fails: it goes on
// once a place frees or the owner has been quiet for a moment.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace norl {

class OwnerFirst {
 public:
  // The one the window and the agent server share.
  static OwnerFirst& shared();

  OwnerFirst();
  OwnerFirst(const OwnerFirst&) = delete;
  OwnerFirst& operator=(const OwnerFirst&) = delete;

  // Called by the window on each key or click: cheap, takes no lock.
  void ownerActed();
  // A key or click came within quietAfter.
  [[nodiscard]] bool ownerActive() const;

  // Held through one agent call: waits for a place while the owner is active and `bound` calls
  // run.
  class AgentCall {
   public:
    explicit AgentCall(OwnerFirst& gate = OwnerFirst::shared());
    AgentCall(const AgentCall&) = delete;
    AgentCall& operator=(const AgentCall&) = delete;
    ~AgentCall();
    // How long this call waited for its place.
    [[nodiscard]] std::chrono::steady_clock::duration waited() const { return waited_; }

   private:
    OwnerFirst& gate_;
    std::chrono::steady_clock::duration waited_{};
  };

  void setBound(size_t bound);
  [[nodiscard]] size_t bound() const;
  void setQuietAfter(std::chrono::milliseconds quiet);
  [[nodiscard]] size_t running() const;
  [[nodiscard]] size_t waiting() const;
  // Calls that waited for a place since the start.
  [[nodiscard]] uint64_t waitedCalls() const;

 private:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] Clock::time_point activeUntil() const;

  std::atomic<int64_t> lastAct_{0};  // steady clock, nanoseconds; 0 before the first key
  std::atomic<int64_t> quietNs_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  size_t bound_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  uint64_t waitedCalls_ = 0;
};

}  // namespace norl
