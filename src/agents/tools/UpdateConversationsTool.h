#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the update_conversations tool.
[[nodiscard]] JSONValue updateConversations(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
