#include <map>

#include "agents/tools/DeleteDraftTool.h"
#include "agents/tools/GetAttachmentTool.h"
#include "agents/tools/GetConversationTool.h"
#include "agents/tools/GetEventTool.h"
#include "agents/tools/GetTodayTool.h"
#include "agents/tools/ListAccountsTool.h"
#include "agents/tools/ListActivityTool.h"
#include "agents/tools/ListEventsTool.h"
#include "agents/tools/NorlTools.h"
#include "agents/tools/SaveDraftTool.h"
#include "agents/tools/SearchConversationsTool.h"
#include "agents/tools/UpdateConversationsTool.h"

namespace norl {

NorlTool::Run toolRun(std::string_view name) {
  static const std::map<std::string_view, NorlTool::Run> runs{
      {"get_today", tools::getToday},
      {"list_accounts", tools::listAccounts},
      {"search_conversations", tools::searchConversations},
      {"get_conversation", tools::getConversation},
      {"get_attachment", tools::getAttachment},
      {"list_events", tools::listEvents},
      {"get_event", tools::getEvent},
      {"list_activity", tools::listActivity},
      {"update_conversations", tools::updateConversations},
      {"save_draft", tools::saveDraft},
      {"delete_draft", tools::deleteDraft},
  };
  if (auto it = runs.find(name); it != runs.end()) return it->second;
  // A tool without an implementation says so instead of doing anything.
  return [n = std::string(name)](const ToolArgs&, const ToolContext&) -> JSONValue {
    throw ToolError(n + " is not available in this version of Norl yet");
  };
}

}  // namespace norl
