#pragma once

// One row of the command bar: a conversation, an event, the row that hands the conversations
// found to an agent, or the row that searches older mail on the servers.

#include <string>
#include <variant>
#include <vector>

#include "core/models/Conversation.h"
#include "core/models/Event.h"

namespace norl {

struct CommandItem {
  struct HandOff {
    int count = 0;  // the conversations listed
    bool operator==(const HandOff&) const = default;
  };
  struct ServerSearch {
    bool operator==(const ServerSearch&) const = default;
  };
  std::variant<Conversation, Event, HandOff, ServerSearch> payload;

  // "c" + conversation id, "e" + event id, "handoff", "server".
  [[nodiscard]] std::string id() const {
    if (const auto* c = std::get_if<Conversation>(&payload)) return "c" + c->id;
    if (const auto* e = std::get_if<Event>(&payload)) return "e" + e->id;
    if (std::holds_alternative<HandOff>(payload)) return "handoff";
    return "server";
  }
};

// What the bar lists for a query: conversations, then at most three events.
struct CommandResults {
  std::vector<Conversation> conversations;
  std::vector<Event> events;
  // The search ran past its time budget and listed the newest of its matches: more may match.
  bool partial = false;
};

}  // namespace norl
