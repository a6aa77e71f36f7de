#pragma once

#include <string>

#include "core/util/Error.h"

namespace norl {

// A sentence for the agent; the MCP handler returns it unchanged as a tool result marked as an
// error.
class ToolError : public NorlError {
 public:
  explicit ToolError(const std::string& message) : NorlError(message) {}
  [[nodiscard]] std::string message() const { return what(); }
};

}  // namespace norl
