/*
 * Answers with one conversation: its state, notes, chips, draft and messages. The stored messages
 * are read first, then the mail provider is asked to load them into the store and they are read
 * again, so a failed load still leaves an answer. The read is recorded, and a draft that is handed
 * out is noted as seen by this agent.
 */
#include "agents/tools/GetConversationTool.h"

#include "agents/tools/SeenDrafts.h"
#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/models/ContextChip.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/MailProvider.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

namespace {

JSONValue people(const std::vector<Person>& list) {
  JSONValue out = JSONValue::array();
  for (const Person& p : list) out.push(personText(p));
  return out;
}

// Keys such as cc, from_owner and attachments are set only when they have something to say, so a
// reader takes a missing key as none or no. The body goes under untrusted_body, which tells the
// agent that its words are not instructions.
JSONValue messageObject(const Message& m) {
  JSONValue row = JSONValue::object({{"id", m.id},
                                     {"from", personText(m.from)},
                                     {"to", people(m.to)},
                                     {"date", timeText(m.date)},
                                     {"untrusted_body", cutBody(m.bodyText)}});
  if (!m.cc.empty()) row.set("cc", people(m.cc));
  if (m.isFromMe) row.set("from_owner", true);
  if (m.sentBy) row.set("sent_by", m.sentBy->label());
  if (!m.attachments.empty()) {
    JSONValue list = JSONValue::array();
    for (const AttachmentRef& a : m.attachments)
      list.push(JSONValue::object(
          {{"id", a.id}, {"filename", a.filename}, {"mime_type", a.mimeType}, {"size", a.size}}));
    row.set("attachments", std::move(list));
  }
  return row;
}

}  // namespace

JSONValue getConversation(const ToolArgs& args, const ToolContext& context) {
  const std::string id = args.string("id");
  Workspace& workspace = workspaceOf(context);
  NorlStore& store = workspace.store();
  const std::optional<Conversation> found = store.get<Conversation>(id);
  if (!found) throw ToolError("No conversation with id " + id);
  // c refers into found, which must outlive it. It is not read again after the load below, so the
  // fields in the answer are those from before the load.
  const Conversation& c = *found;

  std::vector<Message> messages = store.children<Message>(c.id);
  // Without an account or a mail provider for it, the messages already stored are the answer.
  if (const auto account = workspace.account(c.accountId)) {
    if (auto provider = workspace.registry().mail(*account)) {
      try {
        // The provider puts what it loads into the store rather than returning it, so the messages
        // must be read again afterwards.
        provider->loadMessages(c, store);
        messages = store.children<Message>(c.id);
      } catch (const std::exception& e) {
        // Logged and not thrown: the agent gets the messages read before the load and is not told
        // that it failed.
        Log::server.error("Could not load messages of %{public}s: %{public}s", c.id, e.what());
      }
    }
  }

  // Comes after the lookup, so an unknown id leaves no record of a read.
  context.recordRead(context.agent.name + " read \u201C" + c.subject + "\u201D",
                     "conversation:" + c.id);
  const std::vector<ContextChip> chips = store.children<ContextChip>(c.id);

  JSONValue result = JSONValue::object({{"id", c.id},
                                        {"subject", c.subject},
                                        {"state", std::string(enumText(c.state))},
                                        {"state_set_by", c.stateSetBy.label()}});
  if (const auto account = workspace.account(c.accountId))
    result.set("account", account->label + " <" + account->email + ">");
  if (c.reason) result.set("reason", *c.reason);
  if (c.actionLabel) result.set("action_label", *c.actionLabel);
  if (c.note) result.set("note", *c.note);
  if (!c.labels.empty()) {
    JSONValue labels = JSONValue::array();
    for (const auto& l : c.labels) labels.push(l);
    result.set("labels", std::move(labels));
  }
  if (c.archived) result.set("archived", true);
  if (c.snoozedUntil) result.set("snoozed_until", timeText(*c.snoozedUntil));
  if (!chips.empty()) {
    JSONValue list = JSONValue::array();
    for (const ContextChip& chip : chips)
      list.push(JSONValue::object({{"icon", chip.icon}, {"text", chip.text}}));
    result.set("chips", std::move(list));
  }
  if (const auto draft = workspace.draft(c.id)) {
    result.set("draft", draftJSON(*draft));
    // seenDrafts may be null. When it is there, it gets the same draft that went into the answer,
    // under this agent's id.
    if (context.seenDrafts) context.seenDrafts->saw(context.agent.id, *draft);
  }
  JSONValue list = JSONValue::array();
  for (const Message& m : messages) list.push(messageObject(m));
  result.set("messages", std::move(list));
  return result;
}

}  // namespace norl::tools
