/*
 * Answers list_events by walking the workspace's events of a range, keeping those of the asked
 * calendar if one is named, and stopping at the limit.
 */
#include "agents/tools/ListEventsTool.h"

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/store/NorlStore.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue listEvents(const ToolArgs& args, const ToolContext& context) {
  const auto [from, to] = rangeArguments(args, context);
  const std::optional<std::string> calendarId = args.optString("calendar_id");
  const int64_t limit = limitArg(args);
  const auto lookup = calendarsById(context);
  JSONValue rows = JSONValue::array();
  int64_t count = 0;
  for (const Event& e : workspaceOf(context).events(from, to)) {
    if (calendarId && e.calendarId != *calendarId) continue;
    // Counted after the calendar filter, so other calendars' events use up none of the limit: with
    // 20, the 21st match ends the loop.
    if (count++ == limit) break;
    rows.push(eventRow(e, lookup));
  }
  return JSONValue::object({{"events", std::move(rows)}});
}

}  // namespace norl::tools
