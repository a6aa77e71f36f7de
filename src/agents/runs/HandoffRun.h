#pragma once

// One started hand-off run. Once started it is touched only on its own serial queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
  std::shared_ptr<ChildProcess> process;
  std::string stdoutBuffer;  // not yet cut into lines
  std::string stderrTail;
  size_t stdoutTotal = 0;
  bool stdoutClosed = false;
  bool exited = false;
  int32_t exitCode = 0;
  bool finished = false;
  std::optional<std::string> stopReason;
  std::optional<std::string> lastText;
  std::optional<std::string> resultText;
  std::optional<bool> resultSuccess;
  std::optional<std::string> lastError;
  std::shared_ptr<WorkItem> timeoutItem;

  // The last line of standard error, at most 300 characters.
  [[nodiscard]] std::optional<std::string> stderrLastLine() const;

  // The one sentinel that reserves a slot before the real run exists; recognised by identity.
  static const std::shared_ptr<Run>& placeholder();
};

}  // namespace norl
