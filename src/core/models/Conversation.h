#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models/Actor.h"
#include "core/models/Person.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// Whose turn it is.
enum class ConversationState { needsYou, waiting, fyi, done };

template <>
struct EnumNames<ConversationState> {
  static constexpr std::array values{
      std::pair{ConversationState::needsYou, std::string_view("needs_you")},
      std::pair{ConversationState::waiting, std::string_view("waiting")},
      std::pair{ConversationState::fyi, std::string_view("fyi")},
      std::pair{ConversationState::done, std::string_view("done")}};
};

inline constexpr std::array kAllConversationStates{ConversationState::needsYou,
                                                   ConversationState::waiting,
                                                   ConversationState::fyi, ConversationState::done};

// "Your turn", "Their turn", "Nothing to do", "Done".
[[nodiscard]] std::string_view title(ConversationState s);

// One mail thread of one account, with whose turn it is and why.
struct Conversation {
  static constexpr std::string_view kind = "conversation";

  std::string id;
  std::string accountId;
  std::string providerThreadId;
  std::string subject;
  std::vector<Person> participants;
  std::string snippet;
  Date lastMessageAt{};
  bool unread = false;
  ConversationState state = ConversationState::needsYou;
  Actor stateSetBy;
  std::optional<std::string> reason;
  std::optional<std::string> actionLabel;
  std::optional<std::string> note;
  std::optional<Actor> noteBy;
  std::vector<std::string> labels;
  std::optional<Date> snoozedUntil;
  bool archived = false;
  bool trashed = false;
  bool hasAttachments = false;
  int64_t messageCount = 0;
  bool lastFromMe = false;
  std::optional<std::string> handoffId;
  std::optional<std::string> sortRule;  // the text of the built-in rule that last set the state
  std::optional<Date> waitingSince;
  std::optional<Date> cameBackAt;
  std::optional<std::string> kindLabel;
  std::optional<Date> sortedAt;
  std::optional<Date> draftTriedAt;

  Conversation() = default;
  // Stores the values unchanged; archived and trashed start false, every optional absent.
  Conversation(std::string id, std::string accountId, std::string providerThreadId,
               std::string subject, std::vector<Person> participants, std::string snippet,
               Date lastMessageAt, bool unread, ConversationState state, Actor stateSetBy,
               std::vector<std::string> labels, bool hasAttachments, int64_t messageCount,
               bool lastFromMe);

  [[nodiscard]] std::optional<std::string> parentId() const { return accountId; }
  [[nodiscard]] double sortKey() const { return toSeconds(lastMessageAt); }
  // Subject, snippet and each participant's name and address, joined by single spaces.
  [[nodiscard]] std::string searchText() const;

  // The other party: the first participant whose address is not one of the owner's (exact
  // comparison), else the first participant; absent without participants.
  [[nodiscard]] std::optional<Person> counterpart(const std::set<std::string>& myEmails) const;
  // Neither trashed nor archived, and not snoozed past `now`.
  [[nodiscard]] bool isVisibleInInbox(Date now) const;
  [[nodiscard]] bool isVisibleInInbox() const;
};

void toJson(JsonOut& out, const Conversation& c);
void fromJson(const JsonIn& in, Conversation& c);

}  // namespace norl
