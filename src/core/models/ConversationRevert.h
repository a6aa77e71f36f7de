#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models/Actor.h"
#include "core/models/Conversation.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// What one change did to one conversation: the restorable fields it touched with their earlier
// values, and the labels it added and removed. Undo writes back only the listed fields, so later
// changes to other fields (and to other labels) survive.
struct ConversationRevert {
  enum class Field {
    state,
    stateSetBy,
    reason,
    actionLabel,
    note,
    noteBy,
    read,
    archived,
    trashed,
    snoozedUntil,
    labels,
    sortRule,
    waitingSince,
    cameBackAt,
    kindLabel
  };

  std::string id;  // the conversation's id
  std::string accountId;
  std::vector<Field> fields;
  ConversationState state = ConversationState::needsYou;
  Actor stateSetBy;
  std::optional<std::string> reason;
  std::optional<std::string> actionLabel;
  std::optional<std::string> note;
  std::optional<Actor> noteBy;
  bool unread = false;
  bool archived = false;
  bool trashed = false;
  std::optional<Date> snoozedUntil;
  std::optional<std::string> sortRule;
  std::optional<Date> waitingSince;
  std::optional<Date> cameBackAt;
  std::optional<std::string> kindLabel;
  std::vector<std::string> labelsAdded;    // sorted, distinct
  std::vector<std::string> labelsRemoved;  // sorted, distinct

  ConversationRevert() = default;
  ConversationRevert(const Conversation& before, const Conversation& after);

  [[nodiscard]] bool isEmpty() const { return fields.empty(); }
  // A copy of `conversation` with the listed fields put back.
  [[nodiscard]] Conversation apply(const Conversation& conversation) const;

  friend bool operator==(const ConversationRevert&, const ConversationRevert&) = default;
};

template <>
struct EnumNames<ConversationRevert::Field> {
  using F = ConversationRevert::Field;
  static constexpr std::array values{std::pair{F::state, std::string_view("state")},
                                     std::pair{F::stateSetBy, std::string_view("stateSetBy")},
                                     std::pair{F::reason, std::string_view("reason")},
                                     std::pair{F::actionLabel, std::string_view("actionLabel")},
                                     std::pair{F::note, std::string_view("note")},
                                     std::pair{F::noteBy, std::string_view("noteBy")},
                                     std::pair{F::read, std::string_view("read")},
                                     std::pair{F::archived, std::string_view("archived")},
                                     std::pair{F::trashed, std::string_view("trashed")},
                                     std::pair{F::snoozedUntil, std::string_view("snoozedUntil")},
                                     std::pair{F::labels, std::string_view("labels")},
                                     std::pair{F::sortRule, std::string_view("sortRule")},
                                     std::pair{F::waitingSince, std::string_view("waitingSince")},
                                     std::pair{F::cameBackAt, std::string_view("cameBackAt")},
                                     std::pair{F::kindLabel, std::string_view("kindLabel")}};
};

// Writes the current form. Reads the current form, or (without "fields") the older form that
// stored the whole earlier conversation.
void toJson(JsonOut& out, const ConversationRevert& r);
void fromJson(const JsonIn& in, ConversationRevert& r);

}  // namespace norl
