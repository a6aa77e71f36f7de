#pragma once

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"

namespace norl::tools {

// The run of the list_accounts tool.
[[nodiscard]] JSONValue listAccounts(const ToolArgs& args, const ToolContext& context);

}  // namespace norl::tools
