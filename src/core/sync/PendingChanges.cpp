#include "core/sync/PendingChanges.h"

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"

namespace norl {

void holdPendingChange(const NorlStore& store, Conversation& conversation) {
  if (const auto pending = store.get<PendingMailChange>(conversation.id))
    pending->holdIn(conversation);
}

std::string refusedChangeKey(std::string_view accountId) {
  return "changeRefused:" + std::string(accountId);
}

void forgetPendingChanges(NorlStore& store, std::string_view accountId) {
  for (const auto& pending : store.all<PendingMailChange>())
    if (pending.accountId == accountId) store.remove<PendingMailChange>(pending.id);
  store.setValue(std::nullopt, refusedChangeKey(accountId));
}

}  // namespace norl
