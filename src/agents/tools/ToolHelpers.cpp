/*
 * Turns a tool call's context and arguments into values the tools can work with, throwing
 * ToolError with a sentence for the agent when an argument breaks a rule or something needed is
 * absent. The draft and reply look-ups go through workspaceOf first, so they stop early when the
 * context has no workspace. localCalendar and startOfNextDay work as a pair: the first hands out a
 * private copy, the second moves that copy's time. workspaceRefusal runs in the other direction,
 * from a thrown exception to a refusal the handler can return.
 */
#include "agents/tools/ToolHelpers.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <algorithm>

#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/util/HostZone.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

Workspace& workspaceOf(const ToolContext& context) {
  if (!context.workspace) throw ToolError("Norl cannot do that right now. Try again in a moment.");
  return *context.workspace;
}

NorlStore::ReadScope readScope(const NorlStore& store, const ToolContext& context) {
  // Without a decoding cache in the context the scope gets null instead of a documents cache.
  return store.readScope(context.decoded ? &context.decoded->documents : nullptr);
}

Actor agentActor(const ToolContext& context) {
  return Actor::agent(context.agent.id, context.agent.name);
}

std::unique_ptr<icu::Calendar> localCalendar() {
  // Making a calendar looks up its locale's week rules, a good part of a get_today; a copy of one
  // made before does not. The zone is always the one of the moment.
  thread_local std::unique_ptr<icu::Calendar> made;
  // One cached calendar per thread, so no lock is needed; the locale name beside it makes a
  // changed default locale rebuild it.
  thread_local std::string madeFor;
  const icu::Locale& locale = icu::Locale::getDefault();
  if (!made || madeFor != locale.getName()) {
    UErrorCode status = U_ZERO_ERROR;
    made = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createDefault(), locale, status);
    madeFor = locale.getName();
  }
  std::unique_ptr<icu::Calendar> out(made->clone());
  // The cached calendar keeps the zone it was made with, so the copy gets a new one. follow() has
  // to run before createDefault() for the zone read here to reflect it. The calendar takes
  // ownership of the zone.
  HostZone::follow();
  out->adoptTimeZone(icu::TimeZone::createDefault());
  return out;
}

// Sets the wall clock to midnight, then adds one calendar day rather than 24 hours, so days of 23
// or 25 hours come out right: 5 March 15:30 gives 6 March 00:00. The calendar passed in is left at
// that new time. If ICU reports an error, the result is simply 86400 seconds after the date.
Date startOfNextDay(Date date, icu::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  calendar.setTime(toSeconds(date) * 1000.0, status);
  calendar.set(UCAL_HOUR_OF_DAY, 0);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
  calendar.add(UCAL_DATE, 1, status);
  const UDate next = calendar.getTime(status);
  if (U_FAILURE(status)) return addSeconds(date, 86400);
  return dateFromSeconds(next / 1000.0);
}

int64_t limitArg(const ToolArgs& args) {
  const int64_t limit = args.optInt("limit").value_or(20);
  // A number outside 1 to 50 is refused, not adjusted: 0 and 51 both throw.
  if (limit < 1 || limit > 50) throw ToolError("limit must be between 1 and 50");
  return limit;
}

std::pair<Date, Date> rangeArguments(const ToolArgs& args, const ToolContext& context) {
  const Date from = args.optDate("from").value_or(context.clock->now());
  // The default end counts from the chosen start, not from now: 604800 seconds are 7 days of 24
  // hours. An end equal to the start is refused below.
  const Date to = args.optDate("to").value_or(addSeconds(from, 604800));
  if (!(to > from)) throw ToolError("to must be after from");
  return {from, to};
}

bool hasArgument(const ToolArgs& args, std::string_view key) {
  auto it = args.raw.find(key);
  return it != args.raw.end() && !it->second.isNull();
}

std::string cutBody(std::string_view body) {
  // A body of at most 20000 bytes cannot hold more clusters than that; skip counting it.
  if (body.size() <= kBodyCharacters || text::graphemeCount(body) <= kBodyCharacters)
    return std::string(body);
  // The mark comes on top of the limit, so a cut body is slightly longer than kBodyCharacters.
  return text::graphemePrefix(body, kBodyCharacters) + "\n[cut by Norl]";
}

bool isWebLink(std::string_view url) {
  const std::string lower = text::asciiLower(url);
  for (std::string_view scheme : {"https://", "http://"})
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) return true;
  return false;
}

// "Needs You" becomes "needs_you" before the look-up; the short form "needs" is mapped by hand.
std::optional<ConversationState> stateArgument(const std::string& given) {
  std::string s = text::asciiLower(given);
  std::replace(s.begin(), s.end(), ' ', '_');
  if (s == "needs") return ConversationState::needsYou;
  return enumFromText<ConversationState>(s);
}

// draft_id wins when both are given: if it names no draft the call fails, and conversation_id is
// not tried.
Draft findDraft(const ToolArgs& args, const ToolContext& context) {
  Workspace& workspace = workspaceOf(context);
  if (auto id = args.optString("draft_id")) {
    auto draft = workspace.store().get<Draft>(*id);
    if (!draft) throw ToolError("No draft with id " + *id);
    return *draft;
  }
  if (auto id = args.optString("conversation_id")) {
    auto draft = workspace.draft(*id);
    if (!draft) throw ToolError("No draft on conversation " + *id);
    return *draft;
  }
  throw ToolError("Give draft_id or conversation_id");
}

std::vector<Person> replyRecipients(const Conversation& conversation, const ToolContext& context) {
  Workspace& workspace = workspaceOf(context);
  const std::set<std::string> mine = workspace.myEmails();
  const std::vector<Message> messages = workspace.store().children<Message>(conversation.id);
  // Walking from the back finds the newest sender only because the messages are listed oldest
  // first. The fallback below may return an empty list, when all participants are the owner's own
  // addresses.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (!mine.contains(it->from.email)) return {it->from};
  std::vector<Person> out;
  for (const Person& p : conversation.participants)
    if (!mine.contains(p.email)) out.push_back(p);
  return out;
}

// Exceptions of other types give nullopt, which leaves them to the caller.
std::optional<MCPHandler::Refusal> workspaceRefusal(const std::exception& error) {
  const auto* refusal = dynamic_cast<const WorkspaceError*>(&error);
  if (!refusal) return std::nullopt;
  switch (refusal->code()) {
    case WorkspaceError::Case::notFound:
      return MCPHandler::Refusal{WorkspaceRefusal::notFound, refusal->detail()};
    case WorkspaceError::Case::notAllowed:
      return MCPHandler::Refusal{WorkspaceRefusal::notAllowed, refusal->detail()};
    case WorkspaceError::Case::paused:
      return MCPHandler::Refusal{WorkspaceRefusal::paused, refusal->detail()};
    case WorkspaceError::Case::invalid:
      return MCPHandler::Refusal{WorkspaceRefusal::invalid, refusal->detail()};
  }
  return std::nullopt;
}

}  // namespace norl::tools
