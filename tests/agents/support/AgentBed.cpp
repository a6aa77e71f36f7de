/*
 * Gives each test object a fresh temporary folder with a SQLite store inside, and takes both away
 * when the object is destroyed. A new agent's record gets the hash of its token, while the plain
 * token goes back to the caller. The table of tools is built once per process and shared by later
 * callers.
 */
#include "agents/support/AgentBed.h"

#include <stdlib.h>

#include <stdexcept>

#include "agents/tools/NorlTools.h"
#include "core/secrets/Tokens.h"
#include "core/util/Id.h"
#include "core/workspace/WorkspaceError.h"

namespace norl::test {

AgentBed::AgentBed() {
  // mkdtemp overwrites the XXXXXX in place, so this must be a writable string, and it holds the
  // real path afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "norl-agents-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  dir = templ;
  std::filesystem::create_directories(dir / "data");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  store = std::make_unique<NorlStore>((dir / "norl.sqlite").string(), queue);
}

AgentBed::~AgentBed() {
  // The database file lies inside dir, so the store goes before the folder is deleted.
  store.reset();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir, ec);
}

std::pair<AgentRecord, std::string> AgentBed::addAgent(const std::string& name, AgentLevel level,
                                                       AgentClient client) {
  const std::string token = Tokens::make(clientCode(client));
  AgentRecord r(newId(), name, client, level, Tokens::hash(token), false, clock);
  store->save(r);
  clock.advance(1);  // distinct creation times
  return {r, token};
}

const std::vector<NorlTool>& standInTools() {
  static const std::vector<NorlTool> tools = [] {
    std::vector<NorlTool> t = NorlTools::all();
    for (NorlTool& tool : t) {
      if (tool.name == "get_today") {
        tool.run = [](const ToolArgs& args, const ToolContext& ctx) {
          ctx.recordRead("read today");
          return JSONValue::object({{"agent", ctx.agent.name}, {"args", JSONValue(args.raw)}});
        };
      } else if (tool.name == "update_conversations") {
        tool.run = [](const ToolArgs&, const ToolContext&) { return JSONValue::object({{"changed", 0}}); };
      } else if (tool.name == "resolve_today_item") {
        // A body that only throws would deduce void, hence the spelled-out return type.
        tool.run = [](const ToolArgs&, const ToolContext& ctx) -> JSONValue {
          throw WorkspaceError::paused(ctx.agent.name + " is paused");
        };
      } else if (tool.name == "list_events") {
        tool.run = [](const ToolArgs&, const ToolContext&) -> JSONValue {
          throw std::runtime_error("disk on fire");
        };
      }
    }
    return t;
  }();
  return tools;
}

}  // namespace norl::test
