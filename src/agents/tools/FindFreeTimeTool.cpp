/*
 * Searches the calendar for gaps of a wanted length within a range and within the working hours of
 * a day. The arguments are checked first, then the workspace's events go to FreeTime, which does
 * the search, and the slots found become rows of start, end and length.
 */
#include "agents/tools/FindFreeTimeTool.h"

#include <unicode/calendar.h>

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/workspace/FreeTime.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

namespace {
constexpr size_t kMostSlots = 50;
}  // namespace

JSONValue findFreeTime(const ToolArgs& args, const ToolContext& context) {
  const std::optional<int64_t> minutes = args.optInt("minutes");
  if (!minutes || *minutes < 1) throw ToolError("minutes is required");
  const auto [from, to] = rangeArguments(args, context);
  const int64_t startHour = args.optInt("day_start_hour").value_or(9);
  const int64_t endHour = args.optInt("day_end_hour").value_or(18);
  // The hours default to 9 and 18. The end may be 24 while the start stops at 23, so a day can run
  // to midnight; equal hours, such as 9 and 9, leave no time and are refused.
  if (startHour < 0 || startHour > 23 || endHour < 1 || endHour > 24 || startHour >= endHour)
    throw ToolError("day_start_hour must be before day_end_hour");
  // A year's calendar is plenty; a longer range would only walk empty days.
  if (toSeconds(to) - toSeconds(from) > FreeTime::maxRangeSeconds)
    throw ToolError("to must be at most 366 days after from");

  Workspace& workspace = workspaceOf(context);
  auto calendar = localCalendar();
  // The search stops at the slots it can return instead of walking the whole range.
  const std::vector<FreeSlot> slots = FreeTime::slots(
      workspace.events(from, to), from, to, *minutes, startHour, endHour, *calendar, kMostSlots);
  JSONValue list = JSONValue::array();
  for (const FreeSlot& s : slots) {
    if (list.arrayValue()->size() == kMostSlots) break;
    // The length comes from the slot's own bounds, not from the minutes asked for: 09:00 to 10:30
    // is 5400 seconds, so 90.
    list.push(JSONValue::object(
        {{"start", timeText(s.start)},
         {"end", timeText(s.end)},
         {"minutes", static_cast<int64_t>((toSeconds(s.end) - toSeconds(s.start)) / 60)}}));
  }
  return JSONValue::object({{"slots", std::move(list)}});
}

}  // namespace norl::tools
