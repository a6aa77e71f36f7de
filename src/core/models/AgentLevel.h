#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/util/Json.h"

namespace norl {

// What an agent may do. Declared in order of power: a higher level includes every lower one, so
// the built-in comparisons (read < draft < send) are the level order.
enum class AgentLevel { read, draft, send };

template <>
struct EnumNames<AgentLevel> {
  static constexpr std::array values{std::pair{AgentLevel::read, std::string_view("read")},
                                     std::pair{AgentLevel::draft, std::string_view("draft")},
                                     std::pair{AgentLevel::send, std::string_view("send")}};
};

// In the order the settings offer them.
inline constexpr std::array kAllAgentLevels{AgentLevel::read, AgentLevel::draft, AgentLevel::send};

[[nodiscard]] constexpr std::optional<AgentLevel> agentLevelFromText(std::string_view text) {
  return enumFromText<AgentLevel>(text);
}

// The name the settings show ("Read only", "Sort and draft", "Send").
[[nodiscard]] std::string_view title(AgentLevel level);
// The one sentence under the title.
[[nodiscard]] std::string_view detail(AgentLevel level);

}  // namespace norl
