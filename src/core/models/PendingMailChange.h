#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Conversation.h"
#include "core/sync/RemoteMailChange.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// One flag of a pending change: what Norl shows, and what the server held before the first change
// Norl has not yet sent.
struct PendingFlag {
  bool value = false;
  bool server = false;
  friend bool operator==(const PendingFlag&, const PendingFlag&) = default;
};

// One label of a pending change: whether it is to be on, and whether it was on at the server.
struct PendingLabel {
  std::string name;
  bool on = false;
  bool server = false;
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

  // What still has to reach the server.
  [[nodiscard]] RemoteMailChange remote() const;
  [[nodiscard]] bool isEmpty() const { return remote().isEmpty(); }

  // Folds a change into this one: each field the change gives becomes its new value; a field
  // already pending that goes back to what the server held is dropped. `before` is the
  // conversation as it was before the change (what the server holds for fields not yet pending).
  void fold(const RemoteMailChange& change, const Conversation& before);
  // The server took `sent`: fields still asking for what was sent are done; the others keep the
  // sent values as what the server now holds.
  void confirm(const RemoteMailChange& sent);
  // Gives up the fields of `sent` that still ask for what was sent, and returns them as the
  // server's values to show again (a change with the server's value for each).
  RemoteMailChange giveUp(const RemoteMailChange& sent);
  // Puts the fields this change holds over what a sync wrote, so a sync does not undo a change
  // the server has not taken yet.
  void holdIn(Conversation& conversation) const;
};

void toJson(JsonOut& out, const PendingFlag& v);
void fromJson(const JsonIn& in, PendingFlag& v);
void toJson(JsonOut& out, const PendingLabel& v);
void fromJson(const JsonIn& in, PendingLabel& v);
void toJson(JsonOut& out, const PendingMailChange& v);
void fromJson(const JsonIn& in, PendingMailChange& v);

}  // namespace norl
