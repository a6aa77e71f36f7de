#pragma once

// What a sync must leave alone: the fields of a conversation change the mail server has not
// confirmed yet (see PendingMailChange).

#include <span>
#include <string>
#include <string_view>

#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/sync/RemoteMailChange.h"

namespace norl {

class NorlStore;

// Puts the fields of the conversation's unsent change over what a sync is about to save, so the
// sync does not undo a change the server has not taken yet. Call under the store's lock (inside
// the sync's transaction or update), right before the save. `messages` are the conversation's as
// the sync leaves them; the first form reads them from the store.
void holdPendingChange(const NorlStore& store, Conversation& conversation);
void holdPendingChange(const NorlStore& store, Conversation& conversation,
                       std::span<const Message* const> messages);

// The key-value entry holding the account's latest change the server did not take: its time in
// seconds, a line break, what the account's status says of it.
[[nodiscard]] std::string refusedChangeKey(std::string_view accountId);

// The key-value entry where a provider keeps the mark of the server's state the account's stored
// mail was last brought up to (its text the provider's own): a change made now is made over that
// state, and the provider sends it only to messages the server has not changed since.
[[nodiscard]] std::string changeMarkKey(std::string_view accountId);

// The key-value entry where a provider keeps, per message, what it last knew the server to hold
// after its own changes (its text the provider's own): kept until no waiting change needs it.
[[nodiscard]] std::string changeBaseKey(std::string_view accountId);

// Removes what waits for the server of an account being removed. Call inside its transaction.
void forgetPendingChanges(NorlStore& store, std::string_view accountId);

// Takes a change that went along with another's request as the server's answer to it, so a change
// the owner makes before its own turn is made over the server's new state. A failure is logged
// only: its own turn finds the change made and takes it then.
void settleCarriedChange(NorlStore& store, const std::string& conversationId,
                         const RemoteMailChange& change) noexcept;

}  // namespace norl
