/*
 * Passes activity_id to the workspace's undo under the agent's actor, and answers with the same id
 * under "undone".
 */
#include "agents/tools/UndoTool.h"

#include "agents/tools/ToolHelpers.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue undo(const ToolArgs& args, const ToolContext& context) {
  const std::string id = args.string("activity_id");
  workspaceOf(context).undo(id, agentActor(context));
  return JSONValue::object({{"undone", id}});
}

}  // namespace norl::tools
