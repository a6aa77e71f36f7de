#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the create_hold tool.
[[nodiscard]] JSONValue createHold(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
