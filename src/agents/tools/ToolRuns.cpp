#include "agents/tools/NorlTools.h"

namespace norl {

// Until a tool's implementation is in place, calling it says so instead of doing anything.
NorlTool::Run toolRun(std::string_view name) {
  return [n = std::string(name)](const ToolArgs&, const ToolContext&) -> JSONValue {
    throw ToolError(n + " is not available in this version of Norl yet");
  };
}

}  // namespace norl
