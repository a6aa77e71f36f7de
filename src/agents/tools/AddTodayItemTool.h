#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the add_today_item tool.
[[nodiscard]] JSONValue addTodayItem(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
