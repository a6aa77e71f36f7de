#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the undo tool.
[[nodiscard]] JSONValue undo(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
