#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the save_event tool.
[[nodiscard]] JSONValue saveEvent(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
