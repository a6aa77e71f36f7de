/*
 * Keeps a sync from undoing conversation changes that still wait for the mail server. The waiting
 * change is looked up by the conversation's id and laid over the conversation in memory; saving
 * that is left to the caller. Three key-value entries per account go with these changes and are
 * cleared along with them.
 */
#include "core/sync/PendingChanges.h"

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"

namespace norl {

void holdPendingChange(const NorlStore& store, Conversation& conversation) {
  const auto pending = store.get<PendingMailChange>(conversation.id);
  if (!pending) return;
  const auto messages = store.children<Message>(conversation.id);
  std::vector<const Message*> pointers;
  pointers.reserve(messages.size());
  // These point into messages, which must stay alive and unmoved until holdIn returns.
  for (const auto& m : messages) pointers.push_back(&m);
  pending->holdIn(conversation, pointers);
}

void holdPendingChange(const NorlStore& store, Conversation& conversation,
                       std::span<const Message* const> messages) {
  if (const auto pending = store.get<PendingMailChange>(conversation.id))
    pending->holdIn(conversation, messages);
}

std::string refusedChangeKey(std::string_view accountId) {
  return "changeRefused:" + std::string(accountId);
}

std::string changeMarkKey(std::string_view accountId) {
  return "changeMark:" + std::string(accountId);
}

std::string changeBaseKey(std::string_view accountId) {
  return "changeBase:" + std::string(accountId);
}

void forgetPendingChanges(NorlStore& store, std::string_view accountId) {
  // The waiting changes are stored by conversation, so the account's own are picked out by their
  // accountId.
  for (const auto& pending : store.all<PendingMailChange>())
    if (pending.accountId == accountId) store.remove<PendingMailChange>(pending.id);
  store.setValue(std::nullopt, refusedChangeKey(accountId));
  store.setValue(std::nullopt, changeMarkKey(accountId));
  store.setValue(std::nullopt, changeBaseKey(accountId));
}

void settleCarriedChange(NorlStore& store, const std::string& conversationId,
                         const RemoteMailChange& change) noexcept {
  try {
    store.transaction([&] {
      // Read again inside the transaction, so the confirmation is applied to the change as it
      // stands now and not to an older copy. If nothing waits any more, there is nothing to
      // settle.
      auto now = store.get<PendingMailChange>(conversationId);
      if (!now) return;
      now->confirm(change);
      store.save(*now);
    });
  } catch (const std::exception& e) {
    Log::mail.error("Could not settle the change of %{public}s: %{public}s", conversationId,
                    e.what());
  }
}

}  // namespace norl
