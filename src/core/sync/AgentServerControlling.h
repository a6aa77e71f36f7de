#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/models/AgentClient.h"
#include "core/models/AgentLevel.h"
#include "core/models/AgentRecord.h"

namespace norl {

// The local agent server as the application state sees it.
class AgentServerControlling {
 public:
  virtual ~AgentServerControlling() = default;
  [[nodiscard]] virtual bool isRunning() const = 0;
  [[nodiscard]] virtual int64_t port() const = 0;
  [[nodiscard]] virtual std::string endpoint() const = 0;
  // The last start failure, if any. By default none.
  [[nodiscard]] virtual std::optional<std::string> lastError() const;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The new agent's record and its token (shown once).
  virtual std::pair<AgentRecord, std::string> createAgent(const std::string& name,
                                                          AgentClient client, AgentLevel level) = 0;
  virtual void revokeAgent(const std::string& agentId) = 0;
  [[nodiscard]] virtual std::optional<std::string> token(const std::string& agentId) = 0;
  // The connect instructions for a client.
  [[nodiscard]] virtual std::string connectSnippet(AgentClient client,
                                                   const std::string& token) = 0;
};

}  // namespace norl
