#pragma once

// A throw-away world for agent-side tests: a data folder of its own (XDG_DATA_HOME points into it),
// a real SQLite store, a fixed clock, and agents with known tokens.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/tools/NorlTool.h"
#include "core/models/AgentRecord.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"

namespace norl::test {

class AgentBed {
 public:
  AgentBed();
  ~AgentBed();

  // Saves an agent whose token is returned with it.
  std::pair<AgentRecord, std::string> addAgent(const std::string& name, AgentLevel level,
                                               AgentClient client = AgentClient::other);

  std::filesystem::path dir;
  FixedClock clock{dateFromSeconds(1796000000)};
  ManualMainQueue queue{clock};
  std::unique_ptr<NorlStore> store;
};

// The real tool table with small stand-in runs: get_today echoes its arguments and the agent and
// records a read; update_conversations answers {"changed":0}; resolve_today_item is refused by the
// workspace as paused; list_events throws a plain error.
const std::vector<NorlTool>& standInTools();

}  // namespace norl::test
