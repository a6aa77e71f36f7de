/*
 * Finds the draft the arguments name, deletes it under the agent's name and answers with its id,
 * taken from a copy made before the deletion.
 */
#include "agents/tools/DeleteDraftTool.h"

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/store/NorlStore.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue deleteDraft(const ToolArgs& args, const ToolContext& context) {
  const Draft draft = findDraft(args, context);
  workspaceOf(context).deleteDraft(draft.id, agentActor(context));
  return JSONValue::object({{"deleted", draft.id}});
}

}  // namespace norl::tools
