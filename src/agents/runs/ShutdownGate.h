#pragma once

// Lets work that uses a service's store in until the service shuts down, and lets the shutdown
// wait for the work already inside. Work that finds the gate closed does nothing.

#include <condition_variable>
#include <mutex>

namespace norl {

class ShutdownGate {
 public:
  // While a pass is held, the shutdown waits.
  class Pass {
   public:
    explicit Pass(ShutdownGate* gate) : gate_(gate) {}
    ~Pass() {
      if (gate_) gate_->leave();
    }
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    ShutdownGate* gate_;
  };

  // An empty pass once the gate is closed.
  [[nodiscard]] Pass enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return Pass(nullptr);
    ++inside_;
    return Pass(this);
  }
  [[nodiscard]] bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Closes the gate and waits for every pass to be given back. Never call it holding a pass.
  void closeAndWait() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [&] { return inside_ == 0; });
  }

 private:
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --inside_;
    }
    idle_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace norl
