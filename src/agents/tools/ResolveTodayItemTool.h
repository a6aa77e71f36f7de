#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the resolve_today_item tool.
[[nodiscard]] JSONValue resolveTodayItem(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
