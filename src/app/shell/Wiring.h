#pragma once

// The composition root of the services: for one application state it builds the account
// connector, the agent server, the hand-off runner, the routine and the source connector, picks
// the sample-mode services where sample mode asks for them, and wires the two callbacks that run
// from the services back into the application (a late Slack sign-in, a resolved Today item).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/PreviewServices.h"
#include "core/sync/AccountConnecting.h"
#include "core/sync/AgentServerControlling.h"
#include "core/sync/HandoffRunning.h"
#include "core/sync/SourceConnecting.h"

namespace norl {

class AgentSecretStoring;
class AppEnvironment;
class HandoffRunner;
class ServicesChanged;
class ShutdownGate;
class NorlStore;
struct TodayItem;
class SourceCredentials;

// Sample mode's hand-off runner: a hand-off goes to the real runner when its client's program is
// installed, else to the preview runner.
class SampleHandoffRunner final : public HandoffRunning {
 public:
  // real may be null (snapshot scenes probe no program): then every hand-off plays in preview.
  SampleHandoffRunner(std::shared_ptr<HandoffRunning> real,
                      std::shared_ptr<PreviewHandoffRunner> preview, NorlStore& store)
      : real_(std::move(real)), preview_(std::move(preview)), store_(store) {}

  std::string start(const std::string& instruction, const std::vector<HandoffTarget>& targets,
                    std::optional<AgentClient> client) override;
  void stop(const std::string& handoffId) override;
  [[nodiscard]] Availability availability(AgentClient client) override;
  [[nodiscard]] std::vector<std::string> discoverServers(AgentClient client) override;
  void refresh() override;
  void shutdown() override {
    if (real_) real_->shutdown();
  }

  [[nodiscard]] const std::shared_ptr<PreviewHandoffRunner>& preview() const { return preview_; }

 private:
  std::shared_ptr<HandoffRunning> real_;
  std::shared_ptr<PreviewHandoffRunner> preview_;
  NorlStore& store_;
};

// The agent server a snapshot scene shows: running on the stored port without a listener, so a
// picture never depends on what else this computer runs. Agents and snippets come from a real
// server that is never started.
class StandInAgentServer final : public AgentServerControlling {
 public:
  explicit StandInAgentServer(std::shared_ptr<AgentServerControlling> inner)
      : inner_(std::move(inner)) {}
  [[nodiscard]] bool isRunning() const override { return true; }
  [[nodiscard]] int64_t port() const override { return inner_->port(); }
  [[nodiscard]] std::string endpoint() const override { return inner_->endpoint(); }
  void start() override {}
  void stop() override {}
  std::pair<AgentRecord, std::string> createAgent(const std::string& name, AgentClient client,
                                                  AgentLevel level) override {
    return inner_->createAgent(name, client, level);
  }
  void revokeAgent(const std::string& agentId) override { inner_->revokeAgent(agentId); }
  [[nodiscard]] std::optional<std::string> token(const std::string& agentId) override {
    return inner_->token(agentId);
  }
  [[nodiscard]] std::string connectSnippet(AgentClient client, const std::string& token) override {
    return inner_->connectSnippet(client, token);
  }

 private:
  std::shared_ptr<AgentServerControlling> inner_;
};

struct WiringOptions {
  // Posted by the server, the runner and the routine when their state changes.
  ServicesChanged* announcer = nullptr;
  // Agent tokens; the keyring's when none (snapshot scenes keep them in memory).
  std::shared_ptr<AgentSecretStoring> agentSecrets;
  // The preview runner's clock and waits (tests pass a zero-time sleeper).
  PreviewHandoffRunner::Options preview;
  // Whether the real runner and routine look for the agent programs at once (in the background)
  // and the routine starts. Tests whose services end before such a look could finish turn it
  // off.
  bool probePrograms = true;
  // The home folder the real runner works under; the owner's when none.
  std::optional<std::filesystem::path> handoffHome;
  // Work the services start on shared thread pools holds a pass of this gate while it runs; a
  // quit closes it and waits before the store goes. A gate of their own when none.
  std::shared_ptr<ShutdownGate> backgroundWork;
  // Marks a resolved Today item done at its source (the sources' own when none).
  std::function<void(const TodayItem&, NorlStore&)> markDone;
  // Where the agent server listens instead of the settings' port; 0 takes a port the system
  // picks. Tests only, so that parallel runs never race for a port; the settings never choose.
  std::optional<int> agentServerPort;
};

struct Services {
  std::shared_ptr<AccountConnecting> accountConnector;
  std::shared_ptr<AgentServerControlling> agentServer;
  std::shared_ptr<HandoffRunning> handoffRunner;
  std::shared_ptr<SourceConnecting> sourceConnector;
};

// Whether the services of this environment are the sample-mode ones: a demo launch, or else the
// stored demo mode.
[[nodiscard]] bool isSampleMode(const AppEnvironment& env);

// Builds the services (installing the routine into env itself) and sets the two hooks. Starts
// nothing but the real runner's background probe; snapshot scenes get a stand-in server and no
// real runner at all.
[[nodiscard]] Services makeServices(AppEnvironment& env, WiringOptions options = {});

// A pass of `gate` for work queued on a shared thread pool, held until the work's closure goes;
// it keeps the gate itself alive until then. Null once the gate is closed: start nothing then.
[[nodiscard]] std::shared_ptr<void> enterBackgroundWork(const std::shared_ptr<ShutdownGate>& gate);

// makeServices, then the four services stored into env in their order.
void installServices(AppEnvironment& env, WiringOptions options = {});

}  // namespace norl
