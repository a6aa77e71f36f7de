#pragma once

// The agent side of sample mode, for a computer that may have no agent program: a hand-off runner
// that plays a short scripted run (timed steps, then one piece of work through the same workspace
// calls an agent uses) and a routine that only records the owner's choices. Neither starts a
// process, opens a connection or announces anything: every effect is a store write.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/models/AgentRecord.h"
#include "core/models/Handoff.h"
#include "core/sync/HandoffRunning.h"
#include "core/sync/RoutineRunning.h"
#include "core/util/Clock.h"

namespace norl {

class NorlStore;
class Workspace;

class PreviewHandoffRunner final : public HandoffRunning {
 public:
  // Waits the seconds unless the stop arrives first; false when the run was stopped.
  using Sleeper = std::function<bool(double seconds, std::stop_token stop)>;

  struct Options {
    const Clock* clock = &SystemClock::shared();
    Sleeper sleep;  // a real wait when empty
  };

  // The store and the workspace must outlive the runner; the destructor stops and waits for
  // every run still playing.
  PreviewHandoffRunner(NorlStore& store, Workspace& workspace, Options options);
  PreviewHandoffRunner(NorlStore& store, Workspace& workspace)
      : PreviewHandoffRunner(store, workspace, Options()) {}
  ~PreviewHandoffRunner() override;
  PreviewHandoffRunner(const PreviewHandoffRunner&) = delete;
  PreviewHandoffRunner& operator=(const PreviewHandoffRunner&) = delete;

  // Stores a running hand-off, marks its conversations and starts the scripted run; returns at
  // once. Throws the store's errors.
  std::string start(const std::string& instruction, const std::vector<HandoffTarget>& targets,
                    std::optional<AgentClient> client) override;
  // Ends a queued or running hand-off as stopped and clears its marks; later states are kept.
  void stop(const std::string& handoffId) override;
  // Claude Code and Codex always play; Claude Desktop and other clients never.
  [[nodiscard]] Availability availability(AgentClient client) override;
  [[nodiscard]] std::vector<std::string> discoverServers(AgentClient client) override;

  // Waits until every run started so far has ended (tests).
  void waitForRuns();

  // The agent record a run acts as: a hand-off record of the client and level, reused when one
  // is stored and not paused, else made and saved. Throws the store's error.
  AgentRecord agentFor(AgentClient client);

  // The sign-off of the preview reply: the sample owner's initials.
  static constexpr std::string_view signOff = "MK";

 private:
  struct Shared;
  void run(const std::string& handoffId, const AgentRecord& agent, std::stop_token stop);

  NorlStore& store_;
  Workspace& workspace_;
  Options options_;
  std::shared_ptr<Shared> shared_;
};

class PreviewRoutine final : public RoutineRunning {
 public:
  explicit PreviewRoutine(NorlStore& store) : store_(store) {}

  [[nodiscard]] AssistantStatus status(AgentClient client) override;
  void refreshStatus() override {}
  void signIn(AgentClient) override {}
  // Stores the routine as on for the client and level, offer not dismissed, and makes the client
  // the hand-off client.
  void turnOn(AgentClient client, AgentLevel level) override;
  // Stores the routine as off, every other setting kept.
  void turnOff() override;
  void ownerLooked() override {}
  [[nodiscard]] bool isRunning() const override { return false; }
  void resume() override {}

 private:
  NorlStore& store_;
};

}  // namespace norl
