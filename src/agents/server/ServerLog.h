#pragma once

// Log lines of the agent server, its HTTP transport and the tools (category "server").

#include <functional>
#include <string_view>

namespace norl::serverlog {

enum class Level { info, error };

void info(std::string_view line);
void error(std::string_view line);

// Tests read what was logged through a sink; an empty one restores the default.
using Sink = std::function<void(Level, std::string_view)>;
void setSink(Sink sink);

}  // namespace norl::serverlog
