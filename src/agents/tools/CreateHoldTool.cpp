/*
 * Checks a time range and a title, has the workspace create the hold under the agent's name and
 * answers with the new event's row.
 */
#include "agents/tools/CreateHoldTool.h"

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue createHold(const ToolArgs& args, const ToolContext& context) {
  const Date start = args.date("start");
  const Date end = args.date("end");
  // Equal times are refused too: 10:00 to 10:00 never reaches the workspace.
  if (!(end > start)) throw ToolError("end must be after start");
  const std::optional<std::string> calendarId = args.optString("calendar_id");
  const std::string title = args.line("title", kLineCharacters);
  const Event hold =
      workspaceOf(context).createHold(calendarId, title, start, end, agentActor(context));
  return eventRow(hold, calendarsById(context));
}

}  // namespace norl::tools
