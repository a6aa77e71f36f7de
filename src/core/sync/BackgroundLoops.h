#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/sync/LoopTimer.h"

namespace norl {

// Named background loops, one std::jthread each: a loop runs its pass, sleeps the seconds the pass
// returned, and repeats until it is cancelled. Any sleep can be cut short (wakeAll). Cancellation
// is looked at between passes; a pass gets the loop's stop_token to end long work early if it can.
class BackgroundLoops {
 public:
  using Pass = std::function<double(std::stop_token)>;

  explicit BackgroundLoops(LoopTimer& timer) : timer_(timer) {}
  // Cancels every loop and waits for the threads to end.
  ~BackgroundLoops();
  BackgroundLoops(const BackgroundLoops&) = delete;
  BackgroundLoops& operator=(const BackgroundLoops&) = delete;

  // Starts a loop under key; does nothing and returns false while a loop under key runs. A loop
  // started under the key of a cancelled loop whose pass is still running waits for that loop to
  // end first, so one key never has two passes at once.
  bool start(const std::string& key, Pass pass);
  // Cancels every loop whose key starts with prefix, without waiting for a pass in progress.
  void cancel(std::string_view prefix);
  // Cancels the loops under these keys, those cancelled before included, and waits for their
  // threads to end (a pass in progress gets its stop request and finishes first).
  void stop(const std::vector<std::string>& keys);
  // Ends every current sleep at once.
  void wakeAll();
  // Cancels every loop and waits for each thread to end (a pass in progress finishes first).
  void stopAll();

  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] bool running(const std::string& key) const;
  // Loops cancelled but not yet ended.
  [[nodiscard]] size_t retiring() const;
  [[nodiscard]] LoopTimer& timer() const { return timer_; }

 private:
  struct Finished {
    void set();
    void await(std::stop_token stop);
    [[nodiscard]] bool isSet() const;
    mutable std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
  };
  struct Loop {
    std::string key;
    std::shared_ptr<Finished> finished;
    std::jthread thread;
  };

  void sleep(const std::string& key, double seconds, std::stop_token stop);
  void reapLocked(std::vector<Loop>& out);
  static void join(std::vector<Loop>& loops);

  LoopTimer& timer_;
  mutable std::mutex mutex_;
  std::map<std::string, Loop> loops_;
  std::vector<Loop> retired_;
  std::map<std::string, std::shared_ptr<Sleep>> wakeups_;
};

}  // namespace norl
