#include "agents/tools/SendDraftTool.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>

#include "agents/tools/SeenDrafts.h"
#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/workspace/Workspace.h"
#include "core/workspace/WorkspaceError.h"

namespace norl::tools {

namespace {

// The time of day with seconds in the medium style of this computer's locale and zone.
std::string mediumTime(Date date) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
  if (!format) return timeText(date);
  format->adoptTimeZone(icu::TimeZone::createDefault());
  icu::UnicodeString text;
  format->format(toSeconds(date) * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

JSONValue sendDraft(const ToolArgs& args, const ToolContext& context) {
  const Draft draft = findDraft(args, context);
  // The owner's half-written reply is the owner's to send, as it is theirs to change or delete.
  if (draft.author == Actor::user())
    throw WorkspaceError::notAllowed(
        draft.conversationId
            ? "the owner is writing a draft in this conversation. Leave it, or add a note instead"
            : "the owner is writing this draft. Leave it, or add a note instead");
  // The version the agent names, else the one it last saved or was shown of this draft (of the
  // conversation's draft, when it names the conversation); an agent that never saw the draft
  // sends it as it is.
  std::optional<std::string> version = args.optString("version");
  if (!version && context.seenDrafts) {
    const auto draftId = args.optString("draft_id");
    version = draftId ? context.seenDrafts->draftVersion(context.agent.id, *draftId)
                      : context.seenDrafts->conversationVersion(context.agent.id,
                                                                *args.optString("conversation_id"));
  }
  const SendResult result = workspaceOf(context).send(draft.id, agentActor(context), version);
  if (result.isHeld())
    throw ToolError("Held for the owner: " + result.reason +
                    ". It waits in Your turn until the owner approves it.");
  return JSONValue::object({{"status", "queued"},
                            {"outbox_id", result.outboxId},
                            {"sends_at", timeText(result.sendsAt)},
                            {"note", "It leaves at " + mediumTime(result.sendsAt) +
                                         " unless the owner takes it back."}});
}

}  // namespace norl::tools
