/*
 * Applies one patch of changes to a list of conversations and answers with their updated rows. The
 * arguments are checked and every id is looked up before the first write, so a bad argument or an
 * unknown id changes nothing. When the patch sets a state, the ids are split in two: conversations
 * the owner sorted by hand get the patch without its state, reason and action label, and the
 * others get it whole.
 */
#include "agents/tools/UpdateConversationsTool.h"

#include <algorithm>
#include <set>

#include "agents/tools/NorlTools.h"
#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/store/NorlStore.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue updateConversations(const ToolArgs& args, const ToolContext& context) {
  const std::vector<std::string> ids = args.stringArray("ids");
  if (ids.empty()) throw ToolError("ids is required");
  // Repeated ids count too: 101 entries are refused even when they name a single conversation.
  if (ids.size() > 100) throw ToolError("100 conversations at most per call");

  ConversationPatch patch;
  if (auto given = args.optString("state")) {
    patch.state = stateArgument(*given);
    if (!patch.state) throw ToolError("state must be one of needs_you, waiting, fyi, done");
  }
  patch.reason = args.optTitle("reason", kLineCharacters);
  patch.actionLabel = args.optTitle("action_label", kLineCharacters);
  patch.kindLabel = args.optString("kind_label");
  // An empty label skips the list check and stays in the patch as a given value, unlike an absent
  // one, which leaves the field unset.
  if (patch.kindLabel && !patch.kindLabel->empty() &&
      std::find(NorlTools::kindLabels.begin(), NorlTools::kindLabels.end(), *patch.kindLabel) ==
          NorlTools::kindLabels.end())
    throw ToolError(
        "kind_label must be one of Newsletter, Offer, Receipt, Automatic, Notification, Digest, or "
        "empty");
  patch.read = args.optBool("read");
  patch.archived = args.optBool("archived");
  patch.trashed = args.optBool("trashed");
  if (hasArgument(args, "snoozed_until")) {
    const std::string text = *args.optString("snoozed_until");
    if (text.empty()) {
      // An empty text still has to count as a change, so it becomes a date in the far past;
      // leaving the field unset would mean that no snooze was given.
      patch.snoozedUntil = ConversationPatch::distantPast();
    } else {
      patch.snoozedUntil = ISODate::parse(text);
      if (!patch.snoozedUntil) throw ToolError("snoozed_until must be an ISO 8601 date");
    }
  }
  patch.addLabels = args.lineArray("add_labels", kLineCharacters);
  patch.removeLabels = args.lineArray("remove_labels", kLineCharacters);
  // Reached by a call with ids alone, or with nothing but empty label lists.
  if (patch == ConversationPatch())
    throw ToolError(
        "Nothing to change: give a state, read, archived, snoozed_until, labels or trashed");

  Workspace& workspace = workspaceOf(context);
  NorlStore& store = workspace.store();
  std::set<std::string> ownerSet;
  for (const std::string& id : ids) {
    const std::optional<Conversation> c = store.get<Conversation>(id);
    if (!c) {
      // One id may come bare; a bare text that is none was meant as something else than ids.
      if (args.raw.at("ids").isString()) throw ToolError("ids must be a list of strings");
      throw ToolError("No conversation with id " + id);
    }
    // Noted whether or not the patch has a state; the split below decides if it matters.
    if (c->stateSetBy == Actor::user()) ownerSet.insert(id);
  }
  // The owner's own sorting stands: a state change skips conversations the owner sorted by hand
  // (their reason and action label with it). A reason or action label given alone applies to all.
  std::vector<std::string> change, kept;
  for (const std::string& id : ids) {
    if (patch.state && ownerSet.contains(id)) {
      if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
    } else {
      change.push_back(id);
    }
  }

  const Actor actor = agentActor(context);
  std::vector<Conversation> updated;
  if (!change.empty()) {
    // The look above may be stale by the time the write runs; the workspace checks again while
    // it writes, and adds the ones the owner sorted meanwhile.
    if (patch.state) {
      std::vector<std::string> sortedMeanwhile;
      updated = workspace.updateKeepingOwnerState(change, patch, actor, sortedMeanwhile);
      if (!sortedMeanwhile.empty()) {
        // Rebuilds the kept list in the order of ids, each id once. With ids a, b, c, where c was
        // the owner's from the start and b was sorted meanwhile, kept goes from c to b, c.
        const std::set<std::string> late(sortedMeanwhile.begin(), sortedMeanwhile.end());
        std::vector<std::string> all;
        for (const std::string& id : ids)
          if ((ownerSet.contains(id) || late.contains(id)) &&
              std::find(all.begin(), all.end(), id) == all.end())
            all.push_back(id);
        kept = std::move(all);
      }
    } else {
      updated = workspace.update(change, patch, actor);
    }
  }
  if (!kept.empty()) {
    // The owner's sorting guards only these three fields, so read, labels, snooze and the like
    // still reach the kept conversations.
    ConversationPatch rest = patch;
    rest.state.reset();
    rest.reason.reset();
    rest.actionLabel.reset();
    // A call with only a state and a reason leaves nothing here, and no second write is made.
    if (rest != ConversationPatch()) {
      std::vector<Conversation> more = workspace.update(kept, rest, actor);
      // These rows follow the others, so the answer's order can differ from that of ids.
      updated.insert(updated.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    }
  }

  const auto lookup = accountsById(context);
  JSONValue rows = JSONValue::array();
  for (const Conversation& c : updated) rows.push(conversationRow(c, context, lookup));
  JSONValue result = JSONValue::object({{"updated", std::move(rows)}});
  // An id listed here can also have a row under "updated", when the rest of the patch was applied
  // to it.
  if (!kept.empty()) {
    JSONValue list = JSONValue::array();
    for (const auto& id : kept) list.push(id);
    result.set("kept_owner_state", std::move(list));
    result.set("note", "The owner set the state of these by hand, so it was kept.");
  }
  return result;
}

}  // namespace norl::tools
