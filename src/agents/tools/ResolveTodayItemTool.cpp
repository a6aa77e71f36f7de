/*
 * Passes a required, non-blank id to the workspace to resolve in the agent's name, and answers
 * with that id.
 */
#include "agents/tools/ResolveTodayItemTool.h"

#include "agents/tools/ToolHelpers.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue resolveTodayItem(const ToolArgs& args, const ToolContext& context) {
  const std::string id = args.string("id");
  workspaceOf(context).resolveTodayItem(id, agentActor(context));
  return JSONValue::object({{"resolved", id}});
}

}  // namespace norl::tools
