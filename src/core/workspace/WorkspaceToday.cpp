// Today items, notes and chips: things the owner and agents put on the Today screen and on
// conversations and events, without changing whose turn it is.

#include <map>

#include "core/models/ContextChip.h"
#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

std::string quotedTitle(std::string_view text) {
  return "\u201C" + std::string(text) + "\u201D";
}

// Compares agent ids only, and is false whenever either side is not an agent, so even the owner
// compared with the owner gives false.
bool sameAgent(const Actor& a, const Actor& b) {
  const auto* x = a.asAgent();
  const auto* y = b.asAgent();
  return x != nullptr && y != nullptr && x->id == y->id;
}

}  // namespace

TodayItem Workspace::addTodayItem(TodayItem item, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, false, 1);
  // Overwrites whatever addedBy the caller filled in, since the ownership check below relies on it
  // for later calls.
  item.addedBy = actor;
  // An agent's item may not claim to come from mail; it is filed under the agent source instead.
  if (actor.isAgent() && item.source == SourceKind::mail) item.source = SourceKind::agent;
  {
    // An agent picks the id of what it adds; it must not reuse one to overwrite a source's or
    // the owner's item.
    auto held = store_.lock();
    if (actor.isAgent()) {
      // The same agent may save again under its own id, which replaces its earlier item. The
      // lookup and the save share one lock, so no other item can take the id in between.
      const auto existing = store_.get<TodayItem>(item.id);
      if (existing && !sameAgent(existing->addedBy, actor))
        throw WorkspaceError::notAllowed("today item " + item.id + " was added by someone else");
    }
    store_.saveAll(std::vector<TodayItem>{item});
  }
  // The owner's own additions make no Activity entry.
  if (!actor.isAgent()) return item;
  recordActivity(actor, ActivityKind::change,
                 actor.label() + " added " + quotedTitle(item.title) + " to " +
                     (item.at ? "today's timeline" : "Your turn"),
                 "today:" + item.id, UndoPayload::deleteTodayItem(item.id));
  return item;
}

void Workspace::resolveTodayItem(std::string_view id, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, false, 1);
  // This copy is read before the update, so the undo payload and the callback both get the item as
  // it was before being marked resolved.
  const auto item = store_.get<TodayItem>(id);
  if (!item) throw WorkspaceError::notFound("today item " + std::string(id));
  store_.update<TodayItem>(id, [](TodayItem& t) { t.resolved = true; });
  recordActivity(actor, ActivityKind::change,
                 actor.label() + " marked " + quotedTitle(item->title) + " done", "today:" + item->id,
                 UndoPayload::restoreTodayItem(*item));
  if (onResolveTodayItem) {
    try {
      onResolveTodayItem(*item);
    } catch (...) {
      // The source's bookkeeping is its own; the item is resolved here either way.
    }
  }
}

std::vector<TodayItem> Workspace::openTodayItems() const {
  std::vector<TodayItem> out;
  // A source whose sign-in was refused cannot change its rows any more; they wait, unseen, until
  // it is signed in again.
  // (The sources keep that mark under "sources.needsSignIn." + the kind.)
  std::map<SourceKind, bool> signedOut;
  const auto isSignedOut = [&](SourceKind kind) {
    // try_emplace adds a kind only on its first sight, so the store is asked once per kind: thirty
    // items from two sources cost two lookups.
    const auto [it, added] = signedOut.try_emplace(kind, false);
    if (added)
      it->second =
          store_.value("sources.needsSignIn." + std::string(enumText(kind))).has_value();
    return it->second;
  };
  for (auto& t : store_.unfinished<TodayItem>())
    if (!t.resolved && !isSignedOut(t.source)) out.push_back(std::move(t));
  return out;
}

// Adds chips and sets the note, reason and action label of a conversation. An absent optional
// leaves its field alone, while an empty string clears it.
void Workspace::annotate(std::string_view conversationId, const std::vector<ChipText>& chips,
                         const std::optional<std::string>& note,
                         const std::optional<std::string>& reason,
                         const std::optional<std::string>& actionLabel, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, false, 1);
  const auto before = store_.get<Conversation>(conversationId);
  if (!before) throw WorkspaceError::notFound("conversation " + std::string(conversationId));

  std::vector<ContextChip> made;
  // A chip replaces those the same actor put there with the same icon; other actors' chips stay.
  // The new ones are saved after the loop, so two with the same icon in one call both remain.
  for (const auto& chip : chips) {
    for (const auto& old : store_.children<ContextChip>(conversationId))
      if (old.icon == chip.icon && old.addedBy == actor) store_.remove<ContextChip>(old.id);
    made.emplace_back(newId(), before->id, chip.icon, chip.text, actor);
  }
  store_.saveAll(made);

  auto orClear = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
  };
  if (note || reason || actionLabel) {
    store_.update<Conversation>(conversationId, [&](Conversation& c) {
      // Clearing the note also records the actor in noteBy.
      if (note) {
        c.note = orClear(*note);
        c.noteBy = actor;
      }
      if (reason) c.reason = orClear(*reason);
      if (actionLabel) c.actionLabel = orClear(*actionLabel);
    });
  }

  const std::string target = "conversation:" + before->id;
  // If the conversation is gone by now, before is compared with itself.
  const auto after = store_.get<Conversation>(conversationId).value_or(*before);
  ConversationRevert revert(*before, after);
  // Notes and chips get separate entries, so each can be undone without the other. This one
  // carries no undo payload when the conversation's fields did not change.
  recordActivity(
      actor, ActivityKind::change, actor.label() + " added notes to " + quotedTitle(before->subject),
      target,
      revert.isEmpty() ? std::nullopt : std::optional(UndoPayload::conversations({revert})));
  // The ids were chosen when the chips were made, so undo can delete exactly these and leave chips
  // added later.
  if (made.empty()) return;
  std::vector<std::string> ids;
  for (const auto& c : made) ids.push_back(c.id);
  recordActivity(actor, ActivityKind::change,
                 actor.label() + " added " + std::to_string(made.size()) + " context " +
                     (made.size() == 1 ? "chip" : "chips"),
                 target, UndoPayload::deleteChips(std::move(ids)));
}

// Sets an event's brief, or clears it when the text is empty. The event read before the update
// goes into the undo payload, so it still holds the earlier brief.
void Workspace::annotate(std::string_view eventId, const std::string& brief, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, false, 1);
  const auto event = store_.get<Event>(eventId);
  if (!event) throw WorkspaceError::notFound("event " + std::string(eventId));
  store_.update<Event>(
      eventId, [&](Event& e) { e.brief = brief.empty() ? std::nullopt : std::optional(brief); });
  recordActivity(actor, ActivityKind::change,
                 actor.label() + " wrote a brief for " + quotedTitle(event->title),
                 "event:" + event->id, UndoPayload::restoreEvent(*event));
}

}  // namespace norl
