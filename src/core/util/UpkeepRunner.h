#pragma once

// Work a start leaves for later: making an older store's records whole, rebuilding what an
// earlier version left. It runs on a thread of its own, never on the window's, one job after
// another, each in steps (batches) small enough that every step is its own short transaction
// and the owner's and the agents' writes get in between. A job keeps its place in the store, so
// stop() (a quit) between two steps loses nothing and the next start goes on from there.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace norl {

class UpkeepRunner {
 public:
  // One step of a job: does a batch and answers whether more is left. It may look at the stop
  // token to end a long batch early (its place must then still be right). What it throws is
  // logged and ends the job until the next start.
  using Step = std::function<bool(std::stop_token)>;

  UpkeepRunner() = default;
  // Stops and waits for the thread.
  ~UpkeepRunner();
  UpkeepRunner(const UpkeepRunner&) = delete;
  UpkeepRunner& operator=(const UpkeepRunner&) = delete;

  // Adds a job, run after those added before it; a job added while the runner works is run too.
  void add(std::string name, Step step);
  // Starts the thread when it does not run; returns at once.
  void start();
  // Asks the job under way to stop after its step and waits for the thread: promptly, as a step
  // is short. Jobs not finished stay queued for a later start().
  void stop();
  // Waits until every job queued is done or the runner stopped; true when all are done.
  bool waitUntilIdle();
  [[nodiscard]] bool idle() const;

 private:
  struct Job {
    std::string name;
    Step step;
  };
  void run(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Job> jobs_;  // guarded by mutex_; the front one is under way
  bool running_ = false;   // guarded by mutex_
  std::jthread thread_;
};

}  // namespace norl
