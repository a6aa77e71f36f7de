#include "core/models/AgentLevel.h"

namespace norl {

std::string_view title(AgentLevel level) {
  switch (level) {
    case AgentLevel::read:
      return "Read only";
    case AgentLevel::draft:
      return "Sort and draft";
    case AgentLevel::send:
      return "Send";
  }
  return {};
}

std::string_view detail(AgentLevel level) {
  switch (level) {
    case AgentLevel::read:
      return "Search and read mail and events. Changes nothing.";
    case AgentLevel::draft:
      return "Also sort, archive, label, put off until later and write drafts. Every change can be "
             "undone. Nothing is sent.";
    case AgentLevel::send:
      return "Also send mail and answer invites. You keep 10 seconds to take a message back. "
             "Anyone "
             "new waits for you.";
  }
  return {};
}

}  // namespace norl
