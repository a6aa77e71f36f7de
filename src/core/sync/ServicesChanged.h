#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/util/MainQueue.h"

namespace norl {

// "NorlServicesChanged": the agent server, the hand-off runner and the routine post it when their
// state changes; the application state counts a services revision. Handlers run on the main queue.
class ServicesChanged {
 public:
  static constexpr std::string_view name = "NorlServicesChanged";
  using Handler = std::function<void()>;

  explicit ServicesChanged(MainQueue& mainQueue) : queue_(mainQueue) {}

  // Returns an id for unsubscribe().
  uint64_t subscribe(Handler handler);
  void unsubscribe(uint64_t id);
  // From any thread: every handler runs once, later, on the main queue.
  void post();

 private:
  struct Shared {
    std::mutex mutex;
    std::map<uint64_t, Handler> handlers;
    uint64_t next = 1;
  };
  MainQueue& queue_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace norl
