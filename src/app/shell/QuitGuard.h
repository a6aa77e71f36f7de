#pragma once

// Bounds a quit: once armed, ends the program when the orderly tear-down has not finished within
// its limit. A background piece stuck in a call (a peer that stopped answering, a thread the
// system does not schedule on a machine at full load) then costs the owner seconds, never a
// program that stays on after it was asked to end.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace norl {

class QuitGuard {
 public:
  // lastWords runs on the guard's thread just before the program ends (say why, clear up what
  // must not stay behind); the program then ends with status 0, as an orderly quit would.
  QuitGuard(std::chrono::milliseconds limit, std::function<void()> lastWords);
  // The tear-down finished: the guard lets the program end by itself.
  ~QuitGuard();
  QuitGuard(const QuitGuard&) = delete;
  QuitGuard& operator=(const QuitGuard&) = delete;

  // Starts the count; a second call changes nothing.
  void arm();

 private:
  std::chrono::milliseconds limit_;
  std::function<void()> lastWords_;
  std::mutex mutex_;
  std::condition_variable_any done_;
  std::jthread thread_;
};

}  // namespace norl
