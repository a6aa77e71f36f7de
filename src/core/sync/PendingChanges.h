#pragma once

// What a sync must leave alone: the fields of a conversation change the mail server has not
// confirmed yet (see PendingMailChange).

#include "core/models/Conversation.h"

namespace norl {

class NorlStore;

// Puts the fields of the conversation's unsent change over what a sync is about to save, so the
// sync does not undo a change the server has not taken yet. Call under the store's lock (inside
// the sync's transaction or update), right before the save.
void holdPendingChange(const NorlStore& store, Conversation& conversation);

}  // namespace norl
