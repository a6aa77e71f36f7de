#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/sync/RemoteMailChange.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// The stored ids of the messages a change was made on (those the owner saw), so a message that
// came later is left as the server has it. Absent in records kept before Norl noted them: then the
// messages dated no later than the change.
using PendingMessages = std::optional<std::vector<std::string>>;

// One flag of a pending change: what Norl shows, and what the server held before the first change
// Norl has not yet sent.
struct PendingFlag {
  bool value = false;
  bool server = false;
  PendingMessages messages;
  // The provider's mark of the server's state the field was first made over (changeMarkKey).
  std::optional<std::string> since;
  // Sent, and no answer heard yet (on its way, or lost): the server may hold what was sent, so
  // a later change back to `server` is sent after it rather than folded away.
  bool maybeSent = false;
  friend bool operator==(const PendingFlag&, const PendingFlag&) = default;
};

// One label of a pending change: whether it is to be on, and whether it was on at the server.
struct PendingLabel {
  std::string name;
  bool on = false;
  bool server = false;
  PendingMessages messages;
  std::optional<std::string> since;
  bool maybeSent = false;  // as PendingFlag's
  friend bool operator==(const PendingLabel&, const PendingLabel&) = default;
};

// A conversation change the mail server has not confirmed yet, kept until the server takes it, or
// refuses it for good, or the tries run out. One per conversation (its id is the conversation's):
// a later change folds into it, and a field changed back to what the server holds goes, so an
// archive followed by a move back sends nothing.
struct PendingMailChange {
  static constexpr std::string_view kind = "pending_change";

  std::string id;  // the conversation's id
  std::string accountId;
  std::string subject;  // the conversation's, for what the owner is told
  std::optional<PendingFlag> read;
  std::optional<PendingFlag> archived;
  std::optional<PendingFlag> trashed;
  std::vector<PendingLabel> labels;
  // The place of the latest change folded in among all changes made: sends go in this order.
  int64_t order = 0;
  Date madeAt{};  // when the first change still unsent was made
  // Failed tries since the latest change: all of them (for the wait), and those the server
  // answered (a server that cannot be reached does not use up the tries).
  int64_t tries = 0;
  int64_t attempts = 0;
  // Sync passes leave it alone until then; the change's own first try comes at once.
  std::optional<Date> nextAttemptAt;
  std::optional<std::string> lastError;
  // The Activity entries of the changes folded in.
  std::vector<std::string> activityIds;

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return static_cast<double>(order); }
  [[nodiscard]] std::string searchText() const { return {}; }

  // What still has to reach the server, for whichever messages.
  [[nodiscard]] RemoteMailChange remote() const;
  [[nodiscard]] bool isEmpty() const { return remote().isEmpty(); }
  // What still has to reach the server, as changes each naming the messages it acts on (fields
  // made on the same messages go together). `messages` are the conversation's stored ones.
  [[nodiscard]] std::vector<RemoteMailChange> sends(std::span<const Message> messages) const;

  // Folds a change into this one: each field the change gives becomes its new value, made on
  // `seen` (the ids of the conversation's messages the owner saw); a field already pending that
  // goes back to what the server held is dropped. `before` is the conversation as it was before
  // the change (what the server holds for fields not yet pending). `since` is the provider's mark
  // of the server's state the conversation was shown from; a field keeps the one it began over,
  // since what the owner saw after that held the field over the server's changes.
  void fold(const RemoteMailChange& change, const Conversation& before,
            const std::vector<std::string>& seen,
            const std::optional<std::string>& since = std::nullopt);
  // `sent` goes to the server now: until its answer is heard, its fields may be on the server.
  void markSent(const RemoteMailChange& sent);
  // The server answered `sent` without taking it: its fields are as they were there.
  void markUnsent(const RemoteMailChange& sent);
  // The server took `sent`: fields still asking for what was sent, on the same messages, are
  // done; the others keep the sent values as what the server now holds.
  void confirm(const RemoteMailChange& sent);
  // Gives up the fields of `sent` that still ask for what was sent, and returns them as the
  // server's values to show again (a change with the server's value for each).
  RemoteMailChange giveUp(const RemoteMailChange& sent);
  // Puts the fields this change holds over what a sync wrote, so a sync does not undo a change
  // the server has not taken yet. A message from someone else that the change was not made on
  // (`messages`: the conversation's, as the sync leaves them) makes the conversation new again
  // over a held read or archive, as it would with nothing waiting.
  void holdIn(Conversation& conversation, std::span<const Message* const> messages) const;
  // Whether the field was made on the message.
  [[nodiscard]] bool madeOn(const PendingMessages& field, const Message& message) const;
};

void toJson(JsonOut& out, const PendingFlag& v);
void fromJson(const JsonIn& in, PendingFlag& v);
void toJson(JsonOut& out, const PendingLabel& v);
void fromJson(const JsonIn& in, PendingLabel& v);
void toJson(JsonOut& out, const PendingMailChange& v);
void fromJson(const JsonIn& in, PendingMailChange& v);

}  // namespace norl
