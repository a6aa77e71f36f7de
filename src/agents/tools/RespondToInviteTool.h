#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the respond_to_invite tool.
[[nodiscard]] JSONValue respondToInvite(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
