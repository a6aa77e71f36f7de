#pragma once

#include <memory>

#include "agents/server/AgentServer.h"

namespace norl {

// How the service wiring builds the agent server: plain tokens in the system keyring.
struct AgentsFactory {
  [[nodiscard]] static std::shared_ptr<AgentServer> makeServer(Workspace& workspace,
                                                               ServicesChanged* announcer) {
    AgentServer::Options options;
    options.announcer = announcer;
    return AgentServer::make(workspace, std::make_shared<KeychainAgentSecrets>(), options);
  }
};

}  // namespace norl
