#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/calendar.h>

#include "core/models/Conversation.h"
#include "core/models/SenderRule.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// The built-in whose-turn rules, stored by case name in a conversation's sortRule.
enum class TriageRule {
  ownerWroteLast,
  senderAside,
  senderKept,
  gmailPromotions,
  gmailSocial,
  gmailUpdates,
  gmailForums,
  unsubscribeHeader,
  noReply,
  unsubscribeText,
  roleAddress,
  fromPerson,
  gmailImportant,
  alreadyRead,
};

template <>
struct EnumNames<TriageRule> {
  static constexpr std::array values{
      std::pair{TriageRule::ownerWroteLast, std::string_view("ownerWroteLast")},
      std::pair{TriageRule::senderAside, std::string_view("senderAside")},
      std::pair{TriageRule::senderKept, std::string_view("senderKept")},
      std::pair{TriageRule::gmailPromotions, std::string_view("gmailPromotions")},
      std::pair{TriageRule::gmailSocial, std::string_view("gmailSocial")},
      std::pair{TriageRule::gmailUpdates, std::string_view("gmailUpdates")},
      std::pair{TriageRule::gmailForums, std::string_view("gmailForums")},
      std::pair{TriageRule::unsubscribeHeader, std::string_view("unsubscribeHeader")},
      std::pair{TriageRule::noReply, std::string_view("noReply")},
      std::pair{TriageRule::unsubscribeText, std::string_view("unsubscribeText")},
      std::pair{TriageRule::roleAddress, std::string_view("roleAddress")},
      std::pair{TriageRule::fromPerson, std::string_view("fromPerson")},
      std::pair{TriageRule::gmailImportant, std::string_view("gmailImportant")},
      std::pair{TriageRule::alreadyRead, std::string_view("alreadyRead")}};
};

// Every rule in declaration order.
[[nodiscard]] std::array<TriageRule, 14> allTriageRules();
// The stored text of a rule (its case name).
[[nodiscard]] inline std::string_view rawValue(TriageRule r) {
  return enumText(r);
}
// The rule of a stored text; absent for anything but the fourteen case names.
[[nodiscard]] inline std::optional<TriageRule> triageRuleFromRaw(std::string_view raw) {
  return enumFromText<TriageRule>(raw);
}
// Bulk mail: the Gmail categories, list headers, no-reply, unsubscribe text and role addresses.
[[nodiscard]] bool isBulk(TriageRule r);
// "Offer", "Notification", "Automatic", "Digest", "Newsletter" for bulk rules; absent otherwise.
[[nodiscard]] std::optional<std::string> kindLabel(TriageRule r);

// The suggestion for one message.
struct TriageResult {
  ConversationState state = ConversationState::needsYou;
  TriageRule rule = TriageRule::fromPerson;
  std::vector<std::string> signs;  // every bulk sign found, in the order they are looked for

  // The rule's label when the state is fyi, absent otherwise.
  [[nodiscard]] std::optional<std::string> kindLabel() const;
  friend bool operator==(const TriageResult&, const TriageResult&) = default;
};

// The whose-turn rules. Pure functions of their arguments: no store, no clock, no log.
class Triage {
 public:
  Triage() = delete;

  // Suggests a state for one message. providerLabels: the provider's labels ("CATEGORY_SOCIAL",
  // "IMPORTANT"); headers: lower-cased header names present; text: the body or snippet; senders:
  // the owner's sender rules by lower-cased address.
  [[nodiscard]] static TriageResult sort(const std::set<std::string>& providerLabels,
                                         bool lastFromMe, bool unread, std::string_view fromAddress,
                                         const std::set<std::string>& headers,
                                         std::string_view text,
                                         const std::map<std::string, SenderRule>& senders);
  // The part of sort() that reads the whole text: whether it holds an unsubscribe phrase, in any
  // case. For a caller that works it out ahead, on another thread than the one that sorts.
  [[nodiscard]] static bool hasUnsubscribeText(std::string_view text);
  // As sort(), given hasUnsubscribeText(text) in place of the text.
  [[nodiscard]] static TriageResult sortWithTextSign(
      const std::set<std::string>& providerLabels, bool lastFromMe, bool unread,
      std::string_view fromAddress, const std::set<std::string>& headers, bool unsubscribeText,
      const std::map<std::string, SenderRule>& senders);

  // Applies a result to a conversation that was just created, at its own lastMessageAt.
  static void start(Conversation& c, const TriageResult& result);
  // Moves a conversation for a new message (the owner's, or someone else's with its suggestion).
  static void onNewMessage(Conversation& c, bool fromMe, const TriageResult& suggested, Date at);
  // Writes a result into a conversation as the rule "Norl" at the given date.
  static void apply(const TriageResult& result, Conversation& c, Date at);

  // The reason line of a conversation; absent when there is nothing to say. sender: the sender
  // rule of the conversation's counterpart, if any; calendar: the one that defines days.
  [[nodiscard]] static std::optional<std::string> why(const Conversation& c,
                                                      const SenderRule* sender, Date now,
                                                      const icu::Calendar& calendar);
  // When a waiting conversation is due back: waitingSince + returnDays fixed-length days.
  [[nodiscard]] static std::optional<Date> returnDate(const Conversation& c, int64_t returnDays);
  // "today", "yesterday", "on Tuesday", "on March 3".
  [[nodiscard]] static std::string dayPhrase(Date date, Date now, const icu::Calendar& calendar);

  [[nodiscard]] static bool isNoReply(std::string_view address);
  [[nodiscard]] static bool isRoleAddress(std::string_view address);
  [[nodiscard]] static bool isCompanyAddress(std::string_view address);

  // The two shared "en_US" formatters in the system's current time zone: "MMMM d" and "EEEE".
  [[nodiscard]] static std::string monthDay(Date date);
  [[nodiscard]] static std::string weekday(Date date);

  // The 24 local parts of shared mailboxes ("support", "info", ...).
  [[nodiscard]] static const std::set<std::string, std::less<>>& roles();

  // The text of the rule actor the whose-turn rules act as.
  static constexpr std::string_view ruleActorName = "Norl";
};

}  // namespace norl
