#pragma once

// The owner's keys before the agents' calls. The window says when the owner pressed a key; while
// the last one is recent, only a few agent calls run at once (by default one for every two cores
// the process may use) and the others wait for a place. A waiting call never fails: it goes on
// once a place frees or the owner has been quiet for a moment.
//
// A bound on calls alone still lets one call after another fill a core, and most of a call's
// work (reading the request, checking its token, writing the answer) is outside any gate. So the
// threads that serve agents also give way in the processor's eyes: on the owner's first key after
// a quiet moment every such thread goes to the idle class at once, where it runs only while no
// other thread wants its processor, and a thread made while the owner is active starts there.
// Linux lets a thread lower itself but not raise itself again without a right most users lack,
// so once the owner is quiet a lowered thread hands its work to a new thread at its own level.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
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

  // Held by a thread that gives way to the owner, for as long as it serves agents.
  class GivesWay {
   public:
    explicit GivesWay(OwnerFirst& gate = OwnerFirst::shared());
    GivesWay(const GivesWay&) = delete;
    GivesWay& operator=(const GivesWay&) = delete;
    ~GivesWay();
    // Asked where the thread holds nothing of a call: false once it was lowered for the owner
    // and the owner has been quiet since, when the caller goes on in a new thread and this one
    // ends.
    [[nodiscard]] bool keepsItsLevel();

   private:
    OwnerFirst& gate_;
    int tid_;
  };

  void setBound(size_t bound);
  [[nodiscard]] size_t bound() const;
  void setQuietAfter(std::chrono::milliseconds quiet);
  [[nodiscard]] size_t running() const;
  [[nodiscard]] size_t waiting() const;
  // Calls that waited for a place since the start.
  [[nodiscard]] uint64_t waitedCalls() const;
  // Threads giving way now, and how many of them are lowered for the owner.
  [[nodiscard]] size_t givingWay() const;
  [[nodiscard]] size_t lowered() const;

 private:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] Clock::time_point activeUntil() const;
  // Puts every thread giving way that is not lowered yet in the idle class; with wayMutex_ held.
  void lowerGivingWay();

  // Threads giving way, by their system id: whether each is lowered for the owner. A thread is
  // in it only while it lives, so an id here is never another thread's.
  mutable std::mutex wayMutex_;
  std::map<int, bool> givingWay_;
  size_t lowered_ = 0;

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
