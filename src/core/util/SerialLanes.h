#pragma once

// Work run one item at a time per lane, in the order posted, each lane on a thread of its own
// while it has work: a slow lane (one mail server) holds up neither another lane nor the caller.
// A lane's thread ends once its work runs out.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace norl {

class SerialLanes {
 public:
  SerialLanes() = default;
  SerialLanes(const SerialLanes&) = delete;
  SerialLanes& operator=(const SerialLanes&) = delete;
  // stop().
  ~SerialLanes();

  // Queues the work behind the lane's earlier work. Dropped once stop() was called. What the work
  // throws is dropped.
  void post(const std::string& lane, std::function<void()> work);
  // Returns once every lane has run out of work (work posted meanwhile is waited for too).
  void waitIdle();
  // Drops the work not started and waits for the items under way.
  void stop();
  // As stop(), but once the items under way have run for `grace` without ending, calls `overdue`
  // (which must make them end soon) and waits for them then.
  void stop(std::chrono::milliseconds grace, const std::function<void()>& overdue);

 private:
  struct Lane {
    std::deque<std::function<void()>> work;
    std::thread thread;
    bool running = false;
  };
  void run(Lane& lane);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, Lane> lanes_;  // a lane stays once made: its node is never moved
  bool stopping_ = false;
};

}  // namespace norl
