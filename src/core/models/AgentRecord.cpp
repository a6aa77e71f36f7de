#include "core/models/AgentRecord.h"

#include <utility>

namespace norl {

AgentRecord::AgentRecord(std::string id, std::string name, AgentClient client, AgentLevel level,
                         std::string tokenHash, bool isHandoff, const Clock& clock)
    : id(std::move(id)),
      name(std::move(name)),
      client(client),
      level(level),
      tokenHash(std::move(tokenHash)),
      createdAt(clock.now()),
      isHandoff(isHandoff) {}

Actor Actor::routine(AgentClient client) {
  return Actor::agent(std::string(routineId), std::string(assistantName(client)));
}

void toJson(JsonOut& out, const AgentRecord& v) {
  out.put("id", v.id)
      .put("name", v.name)
      .put("client", v.client)
      .put("level", v.level)
      .put("tokenHash", v.tokenHash)
      .put("createdAt", v.createdAt)
      .put("lastSeenAt", v.lastSeenAt)
      .put("paused", v.paused)
      .put("pausedReason", v.pausedReason)
      .put("isHandoff", v.isHandoff);
}

void fromJson(const JsonIn& in, AgentRecord& v) {
  v.id = in.get<std::string>("id");
  v.name = in.get<std::string>("name");
  v.client = in.get<AgentClient>("client");
  v.level = in.get<AgentLevel>("level");
  v.tokenHash = in.get<std::string>("tokenHash");
  v.createdAt = in.get<Date>("createdAt");
  v.lastSeenAt = in.opt<Date>("lastSeenAt");
  v.paused = in.get<bool>("paused");
  v.pausedReason = in.opt<std::string>("pausedReason");
  v.isHandoff = in.get<bool>("isHandoff");
}

}  // namespace norl
