#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/util/Json.h"

namespace norl {

// The agent program an agent or a run belongs to. Claude Code and Codex are command-line programs
// we can start ourselves; Claude Desktop and other clients only connect to the agent server.
enum class AgentClient { claudeCode, codex, claudeDesktop, other };

template <>
struct EnumNames<AgentClient> {
  static constexpr std::array values{
      std::pair{AgentClient::claudeCode, std::string_view("claudeCode")},
      std::pair{AgentClient::codex, std::string_view("codex")},
      std::pair{AgentClient::claudeDesktop, std::string_view("claudeDesktop")},
      std::pair{AgentClient::other, std::string_view("other")}};
};

inline constexpr std::array kAllAgentClients{AgentClient::claudeCode, AgentClient::codex,
                                             AgentClient::claudeDesktop, AgentClient::other};

[[nodiscard]] constexpr std::optional<AgentClient> agentClientFromText(std::string_view text) {
  return enumFromText<AgentClient>(text);
}

// The program's name as the settings show it ("Claude Code", ..., "Other").
[[nodiscard]] std::string_view title(AgentClient client);
// The assistant behind the program ("Claude", "ChatGPT", "The assistant").
[[nodiscard]] std::string_view assistantName(AgentClient client);
// The vendor's download page; absent for other clients.
[[nodiscard]] std::optional<std::string_view> downloadURL(AgentClient client);
// The two letters that go into the tokens of agents made for this client ("cc", "cx", "cd", "ag").
[[nodiscard]] std::string_view clientCode(AgentClient client);

}  // namespace norl
