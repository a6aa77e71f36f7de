#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the find_free_time tool.
[[nodiscard]] JSONValue findFreeTime(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
