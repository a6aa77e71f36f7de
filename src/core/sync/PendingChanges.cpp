#include "core/sync/PendingChanges.h"

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"

namespace norl {

void holdPendingChange(const NorlStore& store, Conversation& conversation) {
  if (const auto pending = store.get<PendingMailChange>(conversation.id))
    pending->holdIn(conversation);
}

}  // namespace norl
