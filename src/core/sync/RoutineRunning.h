#pragma once

#include "core/models/AgentClient.h"
#include "core/models/AgentLevel.h"
#include "core/models/RoutineState.h"

namespace norl {

// The background sorting routine.
class RoutineRunning {
 public:
  virtual ~RoutineRunning() = default;
  [[nodiscard]] virtual AssistantStatus status(AgentClient client) = 0;
  virtual void refreshStatus() = 0;
  virtual void signIn(AgentClient client) = 0;
  virtual void turnOn(AgentClient client, AgentLevel level) = 0;
  virtual void turnOff() = 0;
  // The owner has just looked at the mail: sort what waits now.
  virtual void ownerLooked() = 0;
  [[nodiscard]] virtual bool isRunning() const = 0;
  virtual void resume() = 0;
  // Ends what the service runs before the store goes; nothing by default.
  virtual void shutdown() {}
};

}  // namespace norl
