/*
 * Writes or rewrites an agent's draft, either a reply in a conversation or a new message from an
 * account. The recipients and attachment paths are checked first, so a refused one leaves the
 * store as it was. One of two branches then fills in the draft, which gets its body, attachments
 * and author and is saved through the workspace. What was saved is noted for the agent in
 * SeenDrafts, where a later send that names no version looks it up.
 */
#include "agents/tools/SaveDraftTool.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "agents/tools/SeenDrafts.h"
#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

namespace {

// An empty HOME counts as unset; the user database is asked next, and the root folder is the last
// resort.
std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// A missing key gives an empty list, which saveDraft reads as not given, while one bad address
// refuses the whole call.
std::vector<Person> people(const ToolArgs& args, std::string_view key) {
  std::vector<Person> out;
  for (const std::string& text : args.lineArray(key, kLineCharacters))
    out.push_back(parsePerson(text));
  return out;
}

}  // namespace

JSONValue saveDraft(const ToolArgs& args, const ToolContext& context) {
  const std::string body = args.text("body", kDraftBodyCharacters);
  const std::vector<Person> to = people(args, "to");
  const std::vector<Person> cc = people(args, "cc");
  std::vector<std::string> paths;
  for (const std::string& path : args.lineArray("attachment_paths", kPathCharacters))
    paths.push_back(checkAttachmentPath(path, homeFolder(), context.dataFolder));
  const std::optional<std::string> subject = args.optLine("subject", kLineCharacters);
  const std::optional<std::string> conversationId = args.optString("conversation_id");

  Workspace& workspace = workspaceOf(context);
  const Date now = context.clock->now();
  Draft draft;
  if (conversationId) {
    const std::optional<Conversation> c = workspace.store().get<Conversation>(*conversationId);
    if (!c) throw ToolError("No conversation with id " + *conversationId);
    const std::optional<Draft> existing = workspace.draft(c->id);
    // The owner's draft is the owner's: an agent never takes it over, whatever its id.
    if (existing && existing->author == Actor::user())
      throw WorkspaceError::notAllowed(
          "the owner is writing a draft in this conversation. Leave it, or add a note instead");
    // Recipients come from the call, else from the draft already there, else from the
    // conversation. An empty list counts as not given, so it does not clear earlier recipients;
    // the same holds for cc below.
    draft.to = !to.empty() ? to : existing ? existing->to : replyRecipients(*c, context);
    if (draft.to.empty()) throw ToolError("Nobody to reply to: give to");
    // A first reply to "Lunch" gets "Re: Lunch", while "RE: Lunch" is kept as it is.
    if (subject)
      draft.subject = *subject;
    else if (existing)
      draft.subject = existing->subject;
    else
      draft.subject =
          text::asciiLower(c->subject).starts_with("re:") ? c->subject : "Re: " + c->subject;
    draft.cc = !cc.empty() ? cc : existing ? existing->cc : std::vector<Person>{};
    // Keeping the id and creation date makes this a new save of the same draft rather than a
    // second one in the conversation.
    draft.id = existing ? existing->id : newId();
    draft.createdAt = existing ? existing->createdAt : now;
    draft.accountId = c->accountId;
    draft.conversationId = c->id;
  } else {
    const std::string accountId = args.string("account_id");
    if (!workspace.account(accountId)) throw ToolError("No account with id " + accountId);
    if (to.empty()) throw ToolError("to is required for a new message");
    if (!subject || subject->empty()) throw ToolError("subject is required for a new message");
    draft.id = newId();
    draft.accountId = accountId;
    draft.to = to;
    draft.cc = cc;
    draft.subject = *subject;
    draft.createdAt = now;
  }
  draft.body = body;
  // The list replaces the earlier one whole: a rewrite that leaves attachment_paths out passes an
  // empty list here.
  draft.attachmentPaths = std::move(paths);
  draft.updatedAt = now;
  draft.author = agentActor(context);

  const Draft saved = workspace.saveDraft(draft, draft.author);
  if (context.seenDrafts) context.seenDrafts->saw(context.agent.id, saved);
  JSONValue list = JSONValue::array();
  for (const Person& p : saved.to) list.push(personText(p));
  JSONValue result = JSONValue::object(
      {{"draft_id", saved.id},
       {"to", std::move(list)},
       {"subject", saved.subject},
       {"version", saved.version()},
       {"next", "Call send_draft with this draft_id to send it, or leave it for the owner."}});
  if (saved.conversationId) result.set("conversation_id", *saved.conversationId);
  return result;
}

}  // namespace norl::tools
