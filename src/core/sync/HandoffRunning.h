#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/models/AgentClient.h"
#include "core/models/Handoff.h"

namespace norl {

// Hand-offs of conversations, events and Today items to agent programs.
class HandoffRunning {
 public:
  struct Availability {
    bool installed = false;
    std::optional<std::string> version;
    friend bool operator==(const Availability&, const Availability&) = default;
  };

  virtual ~HandoffRunning() = default;
  // Starts a hand-off; returns its id.
  virtual std::string start(const std::string& instruction,
                            const std::vector<HandoffTarget>& targets,
                            std::optional<AgentClient> client) = 0;
  virtual void stop(const std::string& handoffId) = 0;
  [[nodiscard]] virtual Availability availability(AgentClient client) = 0;
  // The MCP server names configured for the client's program.
  [[nodiscard]] virtual std::vector<std::string> discoverServers(AgentClient client) = 0;
  // Looks again for installed agent programs. By default does nothing.
  virtual void refresh();
  // Ends what the service runs before the store goes; nothing by default.
  virtual void shutdown() {}
};

}  // namespace norl
