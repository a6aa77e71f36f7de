#pragma once

// Small pieces the tool runs share: the calling agent as actor, the shared "limit" rule, cut
// bodies, days in the local calendar, and the draft look-ups of the draft and sending tools.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/uversion.h>

#include "agents/mcp/MCPHandler.h"
#include "agents/tools/NorlTool.h"
#include "core/models/Actor.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace norl {

class Workspace;

namespace tools {

// The workspace of the call; the tools read and change everything through it.
[[nodiscard]] Workspace& workspaceOf(const ToolContext& context);
// For a tool that only reads the store: the rest of its run reads in one read transaction (one
// committed state, one transaction's cost), decoding through the handler's cache.
[[nodiscard]] NorlStore::ReadScope readScope(const NorlStore& store, const ToolContext& context);
// The calling agent as the actor of its changes.
[[nodiscard]] Actor agentActor(const ToolContext& context);

// A Gregorian calendar in this computer's time zone and locale (weekends, day starts).
[[nodiscard]] std::unique_ptr<icu::Calendar> localCalendar();
// The start of the day after the one holding `date`, in that calendar (real day lengths).
[[nodiscard]] Date startOfNextDay(Date date, icu::Calendar& calendar);

// The shared "limit" rule: 20 when absent, clamped to 1 ... 50.
[[nodiscard]] int64_t limitArg(const ToolArgs& args);
// "from" (default now) and "to" (default 7 days after from); "to must be after from".
[[nodiscard]] std::pair<Date, Date> rangeArguments(const ToolArgs& args,
                                                   const ToolContext& context);
// True when the argument object has the key with a value other than null.
[[nodiscard]] bool hasArgument(const ToolArgs& args, std::string_view key);

// Message bodies given to agents: at most 20000 grapheme clusters, a longer one cut and marked.
inline constexpr size_t kBodyCharacters = 20000;
[[nodiscard]] std::string cutBody(std::string_view body);

// Only web links are taken from agents: another scheme could open a program or a local file
// when the owner clicks it.
[[nodiscard]] bool isWebLink(std::string_view url);

// A state as agents give it: the stored names or "needs", in any case, blanks for underscores.
[[nodiscard]] std::optional<ConversationState> stateArgument(const std::string& given);

// The draft named by "draft_id", else the draft of "conversation_id" (delete_draft, send_draft).
[[nodiscard]] Draft findDraft(const ToolArgs& args, const ToolContext& context);
// Whom a reply goes to by default: the newest sender who is not the owner, else every participant
// who is not the owner.
[[nodiscard]] std::vector<Person> replyRecipients(const Conversation& conversation,
                                                  const ToolContext& context);

// The workspace's refusal inside an exception a tool threw, for MCPHandler::setRefusalReader.
[[nodiscard]] std::optional<MCPHandler::Refusal> workspaceRefusal(const std::exception& error);

}  // namespace tools
}  // namespace norl
