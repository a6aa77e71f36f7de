#include "core/models/SenderRule.h"

#include "core/util/Text.h"

namespace norl {

SenderRule::SenderRule(std::string_view address, ConversationState state, int64_t count,
                       Date createdAt)
    : id(text::toLower(address)), email(id), state(state), count(count), createdAt(createdAt) {}

void toJson(JsonOut& out, const SenderRule& v) {
  out.put("id", v.id)
      .put("email", v.email)
      .put("state", v.state)
      .put("count", v.count)
      .put("createdAt", v.createdAt);
}

// Stored rules are taken as they are: the address was lower-cased when the rule was made.
void fromJson(const JsonIn& in, SenderRule& v) {
  v.id = in.get<std::string>("id");
  v.email = in.get<std::string>("email");
  v.state = in.get<ConversationState>("state");
  v.count = in.get<int64_t>("count");
  v.createdAt = in.get<Date>("createdAt");
}

}  // namespace norl
