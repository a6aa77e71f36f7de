#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/models/Actor.h"
#include "core/models/AgentClient.h"
#include "core/models/AgentLevel.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// One registered agent: a connected MCP client, or the short-lived agent of one hand-off run.
struct AgentRecord {
  static constexpr std::string_view kind = "agent";

  std::string id;  // lower-case UUID; also names the keyring item of its token
  std::string name;
  AgentClient client = AgentClient::other;
  AgentLevel level = AgentLevel::read;
  std::string tokenHash;  // SHA-256 of the bearer token, 64 lower-case hex digits; never the token
  Date createdAt{};
  std::optional<Date> lastSeenAt;  // written at most once a minute per agent
  bool paused = false;             // set when the agent goes past an hourly cap
  std::optional<std::string> pausedReason;
  bool isHandoff = false;  // made by the hand-off runner for one run; hidden from the owner's list

  AgentRecord() = default;
  AgentRecord(std::string id, std::string name, AgentClient client, AgentLevel level,
              std::string tokenHash, bool isHandoff, const Clock& clock = SystemClock::shared());

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return toSeconds(createdAt); }
  [[nodiscard]] std::string searchText() const { return {}; }

  // Everything the agent does is recorded under this actor.
  [[nodiscard]] Actor actor() const { return Actor::agent(id, name); }
};

void toJson(JsonOut& out, const AgentRecord& v);
void fromJson(const JsonIn& in, AgentRecord& v);

}  // namespace norl
