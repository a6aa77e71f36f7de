#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/models/Conversation.h"
#include "core/models/Message.h"

namespace norl {

// Whom a reply to the conversation goes to, from its messages (oldest first) and the owner's
// addresses: the sender of the latest message not from the owner, else the other participants,
// else the counterpart.
[[nodiscard]] std::vector<Person> replyRecipients(const Conversation& conversation,
                                                  const std::vector<Message>& thread,
                                                  const std::set<std::string>& mine);

}  // namespace norl
