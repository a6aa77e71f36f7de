#pragma once

// One started hand-off run. Once started it is touched only on its own serial queue.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agents/runs/ChildProcess.h"
#include "agents/runs/HandoffRunner.h"
#include "agents/runs/SerialQueue.h"

namespace norl {

struct HandoffRunner::Run {
  std::string handoffId;
  AgentClient client = AgentClient::claudeCode;
  std::string agentId;
  std::string agentName;
  std::filesystem::path folder;
  std::unique_ptr<SerialQueue> queue;
  std::string stdoutBuffer;  // not yet cut into lines
  bool stdoutClosed = false;
  bool exited = false;
  int32_t exitCode = 0;
  bool exitSignal = false;  // exitCode is the number of the signal that ended the program
  bool resultWait = false;  // a result came; the program has a moment to exit after it
  bool finished = false;
  std::optional<std::string> lastText;
  std::optional<std::string> resultText;
  std::optional<bool> resultSuccess;
  std::optional<std::string> lastError;
  // Error events since the last sign of work; a run that only reports errors cannot work.
  int errorsInARow = 0;
  std::shared_ptr<WorkItem> timeoutItem;
  std::atomic<bool> timedOut{false};  // the time limit stopped it

  // What the pipe readers keep, on their own threads: the output past the cap is dropped there,
  // so a flood never queues more than the cap; standard error keeps only its tail.
  struct Intake {
    std::mutex mutex;
    size_t stdoutTotal = 0;
    bool capped = false;
    // Past the cap: the line in progress while it is short enough to keep, whether it is being
    // dropped to its end instead, and the bytes of kept lines not yet read.
    std::string afterCapLine;
    bool afterCapSkipping = false;
    size_t afterCapQueued = 0;
    bool afterCapDropped = false;  // a kept line was dropped for want of room; logged once
    bool endsLine = true;          // the bytes before the cap ended with a line feed
    std::string stderrTail;
  };
  std::shared_ptr<Intake> intake = std::make_shared<Intake>();

  // Set from any thread: the owner's stop, the time limit, a run that cannot work.
  void setProcess(std::shared_ptr<ChildProcess> p);
  [[nodiscard]] std::shared_ptr<ChildProcess> process() const;
  // Records why the run ends early; false when a reason was already there.
  bool setStop(const std::string& reason, HandoffStatus status);
  [[nodiscard]] std::optional<std::pair<std::string, HandoffStatus>> stop() const;

  // The last line of standard error, at most 300 characters.
  [[nodiscard]] std::optional<std::string> stderrLastLine() const;

  // The one sentinel that reserves a slot before the real run exists; recognised by identity.
  static const std::shared_ptr<Run>& placeholder();

 private:
  mutable std::mutex control_;  // guards process_ and stop_
  std::shared_ptr<ChildProcess> process_;
  std::optional<std::pair<std::string, HandoffStatus>> stop_;
};

}  // namespace norl
