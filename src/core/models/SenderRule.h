#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/Conversation.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// The owner's standing decision about one sender: set its mail aside (fyi) or keep it in Your
// turn (needsYou). Keyed by the lower-cased address, so a new rule replaces the sender's old one.
struct SenderRule {
  static constexpr std::string_view kind = "sender_rule";
  // The count from which a set-aside rule applies: once is a single choice, twice a habit.
  static constexpr int64_t asideAfter = 2;

  std::string id;     // the lower-cased address, the same text as email
  std::string email;  // the lower-cased address
  ConversationState state = ConversationState::fyi;
  int64_t count = 0;  // how many times in a row the owner made this decision
  Date createdAt{};   // for a set-aside rule, when it began to apply

  SenderRule() = default;
  // Lower-cases the address (Unicode rules) into both id and email.
  SenderRule(std::string_view email, ConversationState state, int64_t count, Date createdAt);

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return toSeconds(createdAt); }
  [[nodiscard]] std::string searchText() const { return {}; }

  [[nodiscard]] bool setsAside() const {
    return state == ConversationState::fyi && count >= asideAfter;
  }
  [[nodiscard]] bool keeps() const { return state == ConversationState::needsYou; }

  bool operator==(const SenderRule&) const = default;
};

void toJson(JsonOut& out, const SenderRule& v);
void fromJson(const JsonIn& in, SenderRule& v);

}  // namespace norl
