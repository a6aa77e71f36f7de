#pragma once

#include <memory>

#include "agents/server/AgentServer.h"
#include "agents/tools/ToolHelpers.h"

namespace norl {

// How the service wiring builds the agent server: plain tokens in the system keyring.
struct AgentsFactory {
  [[nodiscard]] static std::shared_ptr<AgentServer> makeServer(Workspace& workspace,
                                                               ServicesChanged* announcer) {
    AgentServer::Options options;
    options.announcer = announcer;
    auto server = AgentServer::make(workspace, std::make_shared<KeychainAgentSecrets>(), options);
    // The tools let the workspace's refusals through; agents read them as plain sentences.
    server->handler().setRefusalReader(tools::workspaceRefusal);
    return server;
  }
};

}  // namespace norl
