#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the annotate tool.
[[nodiscard]] JSONValue annotate(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
