#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the get_conversation tool.
[[nodiscard]] JSONValue getConversation(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
