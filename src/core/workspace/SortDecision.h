#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/models/Conversation.h"
#include "core/models/TodayItem.h"
#include "core/util/Clock.h"

namespace norl {

// A time the sorting routine puts on today's timeline for a conversation.
struct TimedNote {
  std::string title;
  Date start{};
  std::optional<Date> end;

  friend bool operator==(const TimedNote&, const TimedNote&) = default;
};

// The routine's decision for one conversation.
struct SortDecision {
  std::string conversationId;
  ConversationState state = ConversationState::needsYou;
  std::string reason;                      // may be empty (clears the reason)
  std::optional<std::string> actionLabel;  // kept only for Your turn
  std::optional<std::string> kindLabel;    // kept only for Nothing to do
  std::optional<TimedNote> at;             // a decision with a time files the mail as fyi

  SortDecision() = default;
  SortDecision(std::string conversationId, ConversationState state, std::string reason,
               std::optional<std::string> actionLabel, std::optional<std::string> kindLabel,
               std::optional<TimedNote> at = std::nullopt)
      : conversationId(std::move(conversationId)),
        state(state),
        reason(std::move(reason)),
        actionLabel(std::move(actionLabel)),
        kindLabel(std::move(kindLabel)),
        at(std::move(at)) {}

  friend bool operator==(const SortDecision&, const SortDecision&) = default;
};

// What applying one batch of decisions did.
struct SortOutcome {
  int64_t sorted = 0;                 // still as the agent saw them; all stamped with sortedAt
  int64_t moved = 0;                  // a message came or went meanwhile; left alone
  std::vector<Conversation> changed;  // as saved
  std::vector<std::string> yourTurn;  // ids of changed conversations now Your turn
  std::vector<TodayItem> timeline;    // rows created
};

}  // namespace norl
