// Sender rules: the owner's standing decisions about one sender's mail, taught by "Not Mine" and
// "Move to Your Turn".

#include <algorithm>

#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"

namespace norl {

// Takes the newest message not from the owner, or else the first participant who is not the owner.
// The address is lower-cased because it becomes the key of the sender's rule, and forget
// lower-cases its argument to match.
std::optional<std::string> Workspace::senderEmail(const Conversation& conversation) const {
  const auto mine = myEmails();
  auto messages = store_.children<Message>(conversation.id);
  std::stable_sort(messages.begin(), messages.end(),
                   [](const Message& a, const Message& b) { return a.date < b.date; });

  std::string candidate;
  bool found = false;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->isFromMe) {
      candidate = it->from.email;
      found = true;
      break;
    }
  }
  // The fallback depends on finding no incoming message at all. One with an empty address still
  // sets found, and the result is then nullopt.
  if (!found) {
    for (const auto& person : conversation.participants) {
      if (!mine.contains(person.email)) {
        candidate = person.email;
        break;
      }
    }
  }
  candidate = text::toLower(candidate);
  if (candidate.empty() || mine.contains(candidate)) return std::nullopt;
  return candidate;
}

std::vector<SenderRule> Workspace::senderRules() const {
  return store_.all<SenderRule>(/*descending=*/true);
}

// The first press for a sender stores a rule with count 1 and returns nothing. The second raises
// it to 2, returns it and announces it in the summary; the third returns it with count 3 but adds
// no announcement. A needsYou rule for the sender is replaced by a fresh fyi rule at count 1.
std::optional<SenderRule> Workspace::notMine(std::string_view conversationId) {
  const auto conversation = store_.get<Conversation>(conversationId);
  if (!conversation) throw WorkspaceError::notFound("conversation " + std::string(conversationId));

  std::optional<SenderChange> senderChange;
  std::optional<SenderRule> result;
  if (const auto sender = senderEmail(*conversation)) {
    const auto previous = store_.get<SenderRule>(*sender);
    SenderRule rule(*sender, ConversationState::fyi, 1, now());
    if (previous && previous->state == ConversationState::fyi) {
      rule = *previous;
      // The creation time moves to the second press and stays there on later ones.
      if (rule.count == 1) rule.createdAt = now();
      rule.count += 1;
    }
    store_.save(rule);
    if (rule.count > 1) result = rule;
    // Holds the rule as read before the save, empty if there was none, so the old rule is not lost
    // when the new one replaces it.
    senderChange = SenderChange{*sender, previous};
  }

  std::string summary = "You set “" + conversation->subject + "” aside";
  if (result && result->count == 2)
    summary += ". Mail from " + result->email + " is set aside from now on";

  ConversationPatch patch;
  patch.state = ConversationState::fyi;
  patch.reason = "";
  patch.actionLabel = "";
  change({conversation->id}, patch, Actor::user(), senderChange, summary);
  return result;
}

// A rule is written only when the conversation was fyi; moving one from another state teaches
// nothing about its sender. Unlike notMine, one press is enough for the rule to be returned. It
// replaces an fyi rule along with its count, so a later notMine starts again at 1.
std::optional<SenderRule> Workspace::moveToYourTurn(std::string_view conversationId) {
  const auto conversation = store_.get<Conversation>(conversationId);
  if (!conversation) throw WorkspaceError::notFound("conversation " + std::string(conversationId));

  std::optional<SenderChange> senderChange;
  std::optional<SenderRule> result;
  if (conversation->state == ConversationState::fyi) {
    if (const auto sender = senderEmail(*conversation)) {
      const auto previous = store_.get<SenderRule>(*sender);
      SenderRule rule(*sender, ConversationState::needsYou, 1, now());
      store_.save(rule);
      result = rule;
      senderChange = SenderChange{*sender, previous};
    }
  }

  std::string summary = "You moved “" + conversation->subject + "” to Your turn";
  if (result) summary += ". Mail from " + result->email + " is no longer set aside";

  ConversationPatch patch;
  patch.state = ConversationState::needsYou;
  patch.reason = "";
  patch.actionLabel = "";
  change({conversation->id}, patch, Actor::user(), senderChange, summary);
  return result;
}

// Drops only the rule; conversations already set aside under it keep their state.
void Workspace::forget(std::string_view sender) {
  store_.remove<SenderRule>(text::toLower(sender));
}

}  // namespace norl
