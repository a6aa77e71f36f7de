#pragma once

#include <string>
#include <vector>

#include "core/models/AgentClient.h"

namespace norl {

// What the sorting routine needs of the hand-off runner: starting drafting runs.
class RoutineDrafting {
 public:
  virtual ~RoutineDrafting() = default;
  // Saves and starts one drafting hand-off for the conversations that still exist, in order;
  // returns its id. Raises WorkspaceError for a client without a program or when none exists.
  virtual std::string startRoutineDrafts(const std::vector<std::string>& conversationIds,
                                         AgentClient client) = 0;
  // True while a drafting hand-off of the routine is queued or running.
  [[nodiscard]] virtual bool routineDraftsRunning() = 0;
};

}  // namespace norl
