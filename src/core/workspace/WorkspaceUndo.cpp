// Undo: reverses one Activity entry through its payload, pushes what it restored to the mail or
// calendar provider, and marks the entry undone. There is no redo.

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>

#include "core/models/AgentRecord.h"
#include "core/models/ContextChip.h"
#include "core/store/NorlStore.h"
#include "core/sync/CalendarProvider.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

std::vector<std::string> missingFrom(const std::vector<std::string>& from,
                                     const std::vector<std::string>& in) {
  std::vector<std::string> a = from;
  std::vector<std::string> b = in;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

RemoteMailChange remoteChange(const Conversation& current, const Conversation& reverted) {
  RemoteMailChange change;
  if (current.unread != reverted.unread) change.read = !reverted.unread;
  if (current.archived != reverted.archived) change.archived = reverted.archived;
  if (current.trashed != reverted.trashed) change.trashed = reverted.trashed;
  change.addLabels = missingFrom(reverted.labels, current.labels);
  change.removeLabels = missingFrom(current.labels, reverted.labels);
  return change;
}

}  // namespace

// An agent's undo never takes away what the owner wrote since: neither the draft under that id
// once the owner saved it, nor the owner's draft in the conversation.
void Workspace::leaveOwnersDrafts(std::string_view draftId,
                                  const std::optional<std::string>& conversationId) const {
  if (const auto current = store_.get<Draft>(draftId); current && current->author == Actor::user())
    throw WorkspaceError::notAllowed(std::string(kOwnersDraft));
  if (!conversationId) return;
  for (const auto& other : store_.children<Draft>(*conversationId))
    if (other.author == Actor::user())
      throw WorkspaceError::notAllowed(std::string(kOwnersDraftInConversation));
}

// Whether a message made from this draft waits in the outbox, failed there or has left.
bool Workspace::inOutbox(const Draft& draft) const {
  const auto items = draft.conversationId ? store_.children<OutboxItem>(*draft.conversationId)
                                          : store_.all<OutboxItem>();
  return std::any_of(items.begin(), items.end(), [&](const OutboxItem& o) {
    return o.draft.id == draft.id && o.status != OutboxStatus::cancelled;
  });
}

void Workspace::undo(std::string_view activityId, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  // The owner's undo, from the window, goes ahead as the owner's other changes do, and its mail
  // servers are told from their accounts' lanes.
  const bool owner = actor == Actor::user();
  std::optional<NorlStore::Ahead> first;
  if (owner) first.emplace();
  const auto entry = store_.get<ActivityEntry>(activityId);
  if (!entry) throw WorkspaceError::notFound("activity " + std::string(activityId));
  if (const auto* agent = actor.asAgent()) {
    const auto* by = entry->actor.asAgent();
    if (by == nullptr || by->id != agent->id)
      throw WorkspaceError::notAllowed("an agent can only undo its own changes");
    // Undoing is a change like any other: a paused agent, or one since lowered to read only,
    // cannot make it.
    checkAgent(actor, false, 1);
    if (const auto record = store_.get<AgentRecord>(agent->id);
        record && record->level < AgentLevel::draft)
      throw WorkspaceError::notAllowed(record->name + " is at the " +
                                       std::string(title(record->level)) +
                                       " level and cannot undo");
  }
  if (!entry->canUndo()) throw WorkspaceError::invalid("this cannot be undone");

  // An edit of an event its server has is put back there first, as a change of its own: only the
  // fields the undone change wrote, over what the server holds now. A failure leaves the entry to
  // be undone again, since a local revert alone would be overwritten by the next sync.
  std::optional<Event> restoredEvent;
  if (const auto* p = entry->undo->as<UndoPayload::RestoreEvent>())
    if (const auto current = store_.get<Event>(p->event.id)) {
      const EventFields before = EventFields::of(p->event);
      const EventFields after = p->after.value_or(EventFields::of(*current));
      restoredEvent = withChange(*current, after, before);
      if (!current->providerId.empty())
        if (const auto provider = calendarProvider(current->calendarId))
          restoredEvent = provider->change(
              *restoredEvent, EventFields::of(withChange(*current, before, after)), store_);
    }

  // The check of the entry, every local revert and the mark are one transaction under the
  // store's lock, so two callers undoing one entry revert it once and a failed write leaves
  // nothing half undone. Servers are told afterwards, outside the lock.
  std::vector<std::function<void()>> pushes;
  std::vector<Conversation> toTell;
  auto revertConversations = [&](const std::vector<ConversationRevert>& reverts) {
    for (const auto& revert : reverts) {
      const auto current = store_.get<Conversation>(revert.id);
      if (!current) continue;
      Conversation reverted = revert.apply(*current);
      store_.save(reverted);
      const RemoteMailChange change = remoteChange(*current, reverted);
      if (change.isEmpty()) continue;
      // Folds into a change still waiting for the server: undoing an archive the server never
      // took sends nothing.
      keepForServer(*current, change, std::nullopt);
      if (owner)
        toTell.push_back(reverted);
      else
        pushes.emplace_back([this, id = reverted.id] { pushPending(id); });
    }
  };

  store_.transaction([&] {
    const auto current = store_.get<ActivityEntry>(activityId);
    if (!current) throw WorkspaceError::notFound("activity " + std::string(activityId));
    if (!current->canUndo()) throw WorkspaceError::invalid("this cannot be undone");

    const UndoPayload& payload = *current->undo;
    using P = UndoPayload;
    if (const auto* p = payload.as<P::Conversations>()) {
      revertConversations(p->reverts);
    } else if (const auto* p = payload.as<P::ConversationsAndSender>()) {
      if (p->previous)
        store_.save(*p->previous);
      else
        store_.remove<SenderRule>(p->email);
      revertConversations(p->reverts);
    } else if (const auto* p = payload.as<P::DeleteDraft>()) {
      if (actor.isAgent()) leaveOwnersDrafts(p->id, std::nullopt);
      try {
        store_.remove<Draft>(p->id);
      } catch (...) {
      }
    } else if (const auto* p = payload.as<P::RestoreDraft>()) {
      // Put back beside its outbox item, the earlier text would be sent a second time.
      if (inOutbox(p->draft)) throw WorkspaceError::invalid("the draft was sent after this change");
      if (actor.isAgent()) leaveOwnersDrafts(p->draft.id, p->draft.conversationId);
      // A draft saved in between must not survive beside the restored one.
      if (p->draft.conversationId)
        for (const auto& other : store_.children<Draft>(*p->draft.conversationId))
          if (other.id != p->draft.id) store_.remove<Draft>(other.id);
      store_.save(p->draft);
    } else if (const auto* p = payload.as<P::CancelOutbox>()) {
      if (!cancel(p->id)) throw WorkspaceError::invalid("the message already left");
    } else if (const auto* p = payload.as<P::DeleteTodayItem>()) {
      try {
        store_.remove<TodayItem>(p->id);
      } catch (...) {
      }
    } else if (const auto* p = payload.as<P::RestoreTodayItem>()) {
      store_.save(p->item);
    } else if (const auto* p = payload.as<P::DeleteChips>()) {
      for (const auto& id : p->ids) {
        try {
          store_.remove<ContextChip>(id);
        } catch (...) {
        }
      }
    } else if (const auto* p = payload.as<P::DeleteEvent>()) {
      if (const auto event = store_.get<Event>(p->id)) {
        store_.remove<Event>(event->id);
        if (!event->providerId.empty() || event->waitsForServer())
          pushes.emplace_back([this, event = *event] {
            const auto provider = calendarProvider(event.calendarId);
            if (!provider) return;
            try {
              provider->remove(event, store_);
            } catch (const std::exception& e) {
              Log::calendar.error("Remote undo failed for %{public}s: %{public}s", event.id,
                                  e.what());
            }
          });
      }
    } else if (const auto* p = payload.as<P::RestoreEvent>(); p && restoredEvent) {
      store_.save(*restoredEvent);
    } else if (const auto* p = payload.as<P::RestoreEvent>()) {
      // Deleted since (or by the change undone): made again as it was.
      const bool isNew = !store_.get<Event>(p->event.id);
      store_.save(p->event);
      pushes.emplace_back([this, event = p->event, isNew] {
        const auto provider = calendarProvider(event.calendarId);
        if (!provider) return;
        try {
          // The provider's copy carries what it assigned (its id, its times).
          store_.save(provider->save(event, isNew, store_));
        } catch (const std::exception& e) {
          Log::calendar.error("Remote undo failed for %{public}s: %{public}s", event.id, e.what());
        }
      });
    }

    store_.update<ActivityEntry>(activityId, [](ActivityEntry& e) { e.undone = true; });
  });

  if (!toTell.empty()) tellServerLater(toTell, std::nullopt);
  for (const auto& push : pushes) push();
}

std::optional<ActivityEntry> Workspace::lastUndoable() const {
  std::optional<ActivityEntry> anyone;
  for (auto& e : store_.all<ActivityEntry>(true, 50)) {
    if (!e.canUndo()) continue;
    if (e.actor == Actor::user()) return std::move(e);
    if (!anyone) anyone = std::move(e);
  }
  return anyone;
}

}  // namespace norl
