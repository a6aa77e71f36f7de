/*
 * Turns a tool call's arguments into a Today item written under the agent's name. The arguments
 * are checked before the one write at the end, so a refused call adds nothing. A call that matches
 * an open item ends early with that item's id.
 */
#include "agents/tools/AddTodayItemTool.h"

#include "agents/tools/ToolHelpers.h"
#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue addTodayItem(const ToolArgs& args, const ToolContext& context) {
  const std::string title = args.title("title", kLineCharacters);
  const std::string sourceText = args.optString("source").value_or("agent");
  const std::optional<SourceKind> source = enumFromText<SourceKind>(sourceText);
  if (!source || *source == SourceKind::mail)
    throw ToolError("source must be agent, github, slack, intercom, granola or calendar");
  const std::optional<Date> at = args.optDate("at");
  Workspace& workspace = workspaceOf(context);
  const std::optional<std::string> conversationId = args.optString("conversation_id");
  if (conversationId && !workspace.store().get<Conversation>(*conversationId))
    throw ToolError("no conversation " + *conversationId);
  std::optional<std::string> externalId = args.optText("external_id", kLineCharacters);
  // A repeat is found by source and external_id together: github with "42" matches an open github
  // "42", not a slack one. The match comes before detail, action_label and url are read, so a
  // repeat neither checks nor applies them.
  if (externalId) {
    for (const TodayItem& open : workspace.openTodayItems())
      if (open.source == *source && open.externalId == *externalId)
        return JSONValue::object({{"id", open.id}, {"note", "Already in Today."}});
  } else {
    // With no external_id there is nothing to match, so two identical calls get different ids and
    // neither is taken for a repeat.
    externalId = newId();
  }
  const std::string detail = args.optText("detail", kNoteCharacters).value_or("");
  const std::optional<std::string> actionLabel = args.optTitle("action_label", kLineCharacters);
  const std::optional<std::string> url = args.optLine("url", kPathCharacters);
  // The owner opens the link with a click: only web links are taken.
  if (url && !isWebLink(*url)) throw ToolError("url must be an http or https link");

  TodayItem item(newId(), *source, *externalId, title, detail, actionLabel,
                 std::string(TodayItem::toneAgent), url, context.clock->now(), agentActor(context));
  item.at = at;
  item.conversationId = conversationId;
  const TodayItem saved = workspace.addTodayItem(item, agentActor(context));
  return JSONValue::object({{"id", saved.id}});
}

}  // namespace norl::tools
