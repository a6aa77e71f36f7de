/*
 * Writes an agent's remarks onto an event or a conversation, chosen by whether event_id is given.
 * An event takes a brief; a conversation takes chips, a note, a reason and an action label in one
 * workspace call, after all of them have been checked.
 */
#include "agents/tools/AnnotateTool.h"

#include "agents/tools/ToolHelpers.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue annotate(const ToolArgs& args, const ToolContext& context) {
  Workspace& workspace = workspaceOf(context);
  // event_id wins: when it is there, conversation_id and the other conversation arguments are not
  // read.
  if (auto eventId = args.optString("event_id")) {
    const std::string brief = args.text("brief", kNoteCharacters);
    workspace.annotate(*eventId, brief, agentActor(context));
    return JSONValue::object({{"event_id", *eventId}, {"brief", brief}});
  }
  const std::string conversationId = args.string("conversation_id");
  std::vector<Workspace::ChipText> chips;
  // Chips that are missing or not an array count as none, which is an error only if nothing else
  // is given.
  if (auto it = args.raw.find("chips"); it != args.raw.end())
    if (const auto* list = it->second.arrayValue()) {
      for (const JSONValue& chip : *list) {
        // A chip is a bare string or an object with text and perhaps an icon: "Waiting" and
        // {"text": "Waiting"} both become the icon "agent" with that text.
        if (auto text = chip.stringValue()) {
          refuseLongText("chip text", *text, kLineCharacters);
          refuseHiddenCharacters("chip text", *text);
          chips.push_back({"agent", *text});
          continue;
        }
        const JSONValue* text = chip.find("text");
        const std::optional<std::string> words = text ? text->stringValue() : std::nullopt;
        if (!chip.isObject() || !words || words->empty()) throw ToolError("each chip needs a text");
        const JSONValue* icon = chip.find("icon");
        std::string iconName = icon && icon->isString() ? *icon->stringValue() : "agent";
        refuseLongText("chip text", *words, kLineCharacters);
        refuseHiddenCharacters("chip text", *words);
        refuseLongText("chip icon", iconName, kLineCharacters);
        chips.push_back({std::move(iconName), *words});
      }
    }
  const std::optional<std::string> note = args.optText("note", kNoteCharacters);
  const std::optional<std::string> reason = args.optTitle("reason", kLineCharacters);
  const std::optional<std::string> actionLabel = args.optTitle("action_label", kLineCharacters);
  if (chips.empty() && !note && !reason && !actionLabel)
    throw ToolError("Give chips, note, reason or action_label");
  workspace.annotate(conversationId, chips, note, reason, actionLabel, agentActor(context));
  JSONValue result = JSONValue::object({{"conversation_id", conversationId}});
  if (note) result.set("note", *note);
  // The answer gives the number of chips, not their texts: two chips give "chips": 2.
  if (!chips.empty()) result.set("chips", static_cast<int64_t>(chips.size()));
  return result;
}

}  // namespace norl::tools
