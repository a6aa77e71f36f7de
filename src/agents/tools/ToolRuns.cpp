/*
 * Maps a tool's name to the function that runs it. The names and functions sit in one fixed table,
 * and toolRun hands back the matching entry without calling it. A name outside the table still
 * gets a run, one that fails with a ToolError when called, so the caller learns of the gap at call
 * time rather than at lookup.
 */
#include <map>

#include "agents/tools/AddTodayItemTool.h"
#include "agents/tools/AnnotateTool.h"
#include "agents/tools/CreateHoldTool.h"
#include "agents/tools/DeleteDraftTool.h"
#include "agents/tools/FindFreeTimeTool.h"
#include "agents/tools/GetAttachmentTool.h"
#include "agents/tools/GetConversationTool.h"
#include "agents/tools/GetEventTool.h"
#include "agents/tools/GetTodayTool.h"
#include "agents/tools/ListAccountsTool.h"
#include "agents/tools/ListActivityTool.h"
#include "agents/tools/ListEventsTool.h"
#include "agents/tools/NorlTools.h"
#include "agents/tools/ResolveTodayItemTool.h"
#include "agents/tools/RespondToInviteTool.h"
#include "agents/tools/SaveDraftTool.h"
#include "agents/tools/SaveEventTool.h"
#include "agents/tools/SearchConversationsTool.h"
#include "agents/tools/SendDraftTool.h"
#include "agents/tools/UndoTool.h"
#include "agents/tools/UpdateConversationsTool.h"

namespace norl {

NorlTool::Run toolRun(std::string_view name) {
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the process; a key viewing a temporary string would dangle.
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
      {"find_free_time", tools::findFreeTime},
      {"add_today_item", tools::addTodayItem},
      {"resolve_today_item", tools::resolveTodayItem},
      {"annotate", tools::annotate},
      {"create_hold", tools::createHold},
      {"undo", tools::undo},
      {"send_draft", tools::sendDraft},
      {"respond_to_invite", tools::respondToInvite},
      {"save_event", tools::saveEvent},
  };
  if (auto it = runs.find(name); it != runs.end()) return it->second;
  // The run may be called after the caller's text is gone, so it owns a copy of the name instead
  // of keeping the view.
  return [n = std::string(name)](const ToolArgs&, const ToolContext&) -> JSONValue {
    throw ToolError(n + " is not available in this version of Norl yet");
  };
}

}  // namespace norl
