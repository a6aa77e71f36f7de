/*
 * Turns an agent's worded answer to an invitation into one of three responses and passes it to the
 * workspace in the agent's name. The workspace either takes it or holds it for the owner, and the
 * answer tells the agent which.
 */
#include "agents/tools/RespondToInviteTool.h"

#include <map>

#include "agents/tools/ToolHelpers.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue respondToInvite(const ToolArgs& args, const ToolContext& context) {
  const std::string eventId = args.string("event_id");
  // Lower case lets "Yes" and "MAYBE" find their keys.
  const std::string word = text::toLower(args.string("response"));
  static const std::map<std::string, InviteResponse, std::less<>> kWords{
      {"accepted", InviteResponse::accepted},   {"accept", InviteResponse::accepted},
      {"yes", InviteResponse::accepted},        {"declined", InviteResponse::declined},
      {"decline", InviteResponse::declined},    {"no", InviteResponse::declined},
      {"tentative", InviteResponse::tentative}, {"maybe", InviteResponse::tentative}};
  auto it = kWords.find(word);
  // Thrown before the workspace is called, so an unknown word changes nothing.
  if (it == kWords.end()) throw ToolError("response must be accepted, declined or tentative");
  const std::optional<std::string> held =
      workspaceOf(context).respond(eventId, it->second, agentActor(context));
  if (held)
    return JSONValue::object({{"event_id", eventId},
                              {"status", "held"},
                              {"note", "Held for the owner: " + *held + ". Nothing was sent."}});
  return JSONValue::object(
      {{"event_id", eventId}, {"response", std::string(enumText(it->second))}});
}

}  // namespace norl::tools
