#pragma once

// The rows in which the tools report conversations, events, Today items and drafts. A member
// whose value is absent is left out, never written as null; a flag that matters only when true is
// written only when true.

#include <map>
#include <set>
#include <string>

#include "agents/mcp/JSONValue.h"
#include "agents/tools/NorlTool.h"
#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/TodayItem.h"

namespace norl {

// ISO 8601 in the local time zone, to the second: "Z" at offset zero, else a signed hh:mm.
[[nodiscard]] std::string timeText(Date date);

// Every account by id (the first of a repeated id wins).
[[nodiscard]] std::map<std::string, Account> accountsById(const ToolContext& ctx);
// Every calendar by id (the first read of a repeated id wins).
[[nodiscard]] std::map<std::string, CalendarInfo> calendarsById(const ToolContext& ctx);

[[nodiscard]] JSONValue conversationRow(const Conversation& c, const ToolContext& ctx,
                                        const std::map<std::string, Account>& accounts);
// The same, with the accounts' addresses (myEmails(accounts)) made once for many rows.
[[nodiscard]] JSONValue conversationRow(const Conversation& c, const ToolContext& ctx,
                                        const std::map<std::string, Account>& accounts,
                                        const std::set<std::string>& myEmails);
// The addresses of the accounts that have one.
[[nodiscard]] std::set<std::string> myEmails(const std::map<std::string, Account>& accounts);
[[nodiscard]] JSONValue eventRow(const Event& e,
                                 const std::map<std::string, CalendarInfo>& calendars);
[[nodiscard]] JSONValue todayRow(const TodayItem& item);
[[nodiscard]] JSONValue draftJSON(const Draft& draft);

}  // namespace norl
