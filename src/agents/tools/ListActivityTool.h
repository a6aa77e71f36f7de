#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the list_activity tool.
[[nodiscard]] JSONValue listActivity(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
