/*
 * Builds the list_accounts answer: an array with one object per account, each holding the
 * calendars that belong to it. The calendars are read from the store once, before the loop, and
 * then matched to each account by its id.
 */
#include "agents/tools/ListAccountsTool.h"

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/store/NorlStore.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue listAccounts(const ToolArgs&, const ToolContext& context) {
  Workspace& workspace = workspaceOf(context);
  const std::vector<CalendarInfo> calendars = workspace.store().all<CalendarInfo>(true);
  JSONValue result = JSONValue::array();
  for (const Account& a : workspace.accounts()) {
    JSONValue row = JSONValue::object({{"id", a.id},
                                       {"email", a.email},
                                       {"label", a.label},
                                       {"kind", std::string(enumText(a.kindOf))}});
    // Present only when it is not ok, so a row without a status stands for ok.
    if (a.status != AccountStatus::ok) row.set("status", std::string(enumText(a.status)));
    // An account with no matching calendar still gets an empty list.
    JSONValue list = JSONValue::array();
    for (const CalendarInfo& c : calendars) {
      if (c.accountId != a.id) continue;
      JSONValue cal = JSONValue::object({{"id", c.id}, {"name", c.name}});
      if (!c.enabled) cal.set("hidden", true);
      list.push(std::move(cal));
    }
    row.set("calendars", std::move(list));
    result.push(std::move(row));
  }
  return result;
}

}  // namespace norl::tools
