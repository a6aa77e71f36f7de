#include "agents/tools/SearchConversationsTool.h"

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/triage/SearchQuery.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

namespace {
constexpr size_t kQuotedQueryCharacters = 200;
}  // namespace

JSONValue searchConversations(const ToolArgs& args, const ToolContext& context) {
  const std::string query = args.optString("query").value_or("");
  SearchQuery search = SearchQuery::parse(query);
  if (auto given = args.optString("state")) {
    const auto state = stateArgument(*given);
    if (!state) throw ToolError("state must be one of needs_you, waiting, fyi, done");
    search.states = {*state};
  }
  const int64_t limit = limitArg(args);
  Workspace& workspace = workspaceOf(context);
  const auto scope = readScope(workspace.store(), context);
  // The program's quitting ends the search at once.
  bool partial = false;
  const std::vector<Conversation> found = search.run(workspace.store(), static_cast<size_t>(limit),
                                                     workspace.store().searchesStop(), &partial);

  // Activity quotes a short cut of the query: a huge one would otherwise fill a row per call.
  const std::string quoted =
      query.size() <= kQuotedQueryCharacters || text::graphemeCount(query) <= kQuotedQueryCharacters
          ? query
          : text::graphemePrefix(query, kQuotedQueryCharacters) + "\u2026";
  context.recordRead(query.empty()
                         ? context.agent.name + " listed conversations"
                         : context.agent.name + " searched mail for \u201C" + quoted + "\u201D");
  const auto lookup = accountsById(context);
  JSONValue rows = JSONValue::array();
  for (const Conversation& c : found) rows.push(conversationRow(c, context, lookup));
  JSONValue answer = JSONValue::object({{"conversations", std::move(rows)}});
  // An answer cut short by the search's time budget says so: it is not "no more match".
  if (partial) {
    answer.set("partial", JSONValue(true));
    answer.set("note", JSONValue(std::string(
                           "The search ran out of time: these are among the newest matches, and "
                           "more may match. Narrow the query to see them.")));
  }
  return answer;
}

}  // namespace norl::tools
