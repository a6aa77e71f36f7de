#pragma once

#include "app/state/shell/UIState.h"
#include "core/models/Conversation.h"

namespace norl {

// Whether the Mail list under this filter shows a conversation in this state.
[[nodiscard]] constexpr bool filterLists(MailFilter filter, ConversationState state) {
  switch (filter) {
    case MailFilter::needsYou:
      return state == ConversationState::needsYou;
    case MailFilter::waiting:
      return state == ConversationState::waiting;
    case MailFilter::fyi:
      return state == ConversationState::fyi;
    case MailFilter::everything:
      return true;
  }
  return false;
}

}  // namespace norl
