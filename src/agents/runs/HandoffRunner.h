#pragma once

// Hand-offs of conversations, Today items and events to Claude Code or Codex. The runner records
// each hand-off, keeps at most the configured number of programs running and queues the rest,
// starts each run in a folder of its own with an agent record and token made for that run alone,
// turns the program's output into steps, enforces the time limit, stops runs on request and
// settles what a quit left open.
//
// The file is split by concern: HandoffRunner.cpp (start, queue, launch, stop, recovery,
// refresh), HandoffSetup.cpp (run folder, command lines, prompts) and HandoffOutput.cpp (output,
// exit and the end of a hand-off).
//
// Threads: start, stop and startRoutineDrafts run on the caller's thread and never wait for a
// program; launches run on background threads; once a run has started, everything that happens
// to it (output, exit, time limit, end) runs on that run's own serial queue. One lock guards the
// run table, the waiting list and the probe results; it is taken before the store's lock, never
// after it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/runs/CLILocator.h"
#include "agents/runs/HandoffEvent.h"
#include "agents/runs/RoutineDrafting.h"
#include "agents/runs/SerialQueue.h"
#include "agents/runs/ShutdownGate.h"
#include "core/models/AgentLevel.h"
#include "core/models/AppSettings.h"
#include "core/models/Handoff.h"
#include "core/sync/AgentServerControlling.h"
#include "core/sync/HandoffRunning.h"
#include "core/sync/LoopTimer.h"

namespace norl {

class ChildProcess;
class ServicesChanged;
class Workspace;

class HandoffRunner final : public HandoffRunning,
                            public RoutineDrafting,
                            public std::enable_shared_from_this<HandoffRunner> {
 public:
  struct Options {
    std::optional<std::filesystem::path> home;  // the owner's home folder by default
    std::optional<std::string> shell;           // the owner's login shell by default
    ServicesChanged* announcer = nullptr;       // told after each refresh
    LoopTimer* timer = nullptr;                 // what time limits wait on; real time by default
  };

  // Limits on what a run's output may cost.
  static constexpr size_t maxLineBytes = 8 * 1024 * 1024;
  static constexpr size_t maxStdoutBytes = 64 * 1024 * 1024;
  static constexpr size_t stderrKeep = 4096;
  static constexpr size_t stderrLimit = 8192;
  // Past the cap the program's step and result records are still read, one line at a time: a
  // line longer than this is bulk text (a tool's output, a file) and is dropped.
  static constexpr size_t afterCapLineBytes = 256 * 1024;
  // Kept lines past the cap waiting to be read at once; more are dropped while the run catches up.
  static constexpr size_t afterCapQueuedBytes = 16 * 1024 * 1024;
  // A hand-off record shows at most this many steps, the newest.
  static constexpr size_t maxSteps = 200;
  // What the screens show of a program's texts, in characters: a step line, an error or result
  // (the hand-off record, the conversation's note, the Activity line and the log), and the note.
  static constexpr size_t stepChars = 200;
  static constexpr size_t errorChars = 300;
  static constexpr size_t noteChars = 500;
  // Error events in a row, with no sign of work between them, after which a run cannot work.
  static constexpr int errorsThatEndARun = 3;

  // Builds the runner and settles hand-offs, agent records and run folders a quit left behind.
  // Both references must outlive the runner and every run it starts.
  [[nodiscard]] static std::shared_ptr<HandoffRunner> make(Workspace& workspace,
                                                           AgentServerControlling& server,
                                                           Options options);
  [[nodiscard]] static std::shared_ptr<HandoffRunner> make(Workspace& workspace,
                                                           AgentServerControlling& server) {
    return make(workspace, server, Options());
  }
  ~HandoffRunner() override;

  // Before the store and the agent server go: no new launch, the programs' groups are ended,
  // and every launch and run step in progress is waited for. Hand-offs still running stay so in
  // the store and are settled at the next start. Blocks for at most killGrace plus what one
  // store write takes.
  void shutdown() override;

  // HandoffRunning
  std::string start(const std::string& instruction, const std::vector<HandoffTarget>& targets,
                    std::optional<AgentClient> client) override;
  void stop(const std::string& handoffId) override;
  [[nodiscard]] Availability availability(AgentClient client) override;
  [[nodiscard]] std::vector<std::string> discoverServers(AgentClient client) override;
  // Probes the programs again on a background thread; returns at once.
  void refresh() override;

  // RoutineDrafting
  std::string startRoutineDrafts(const std::vector<std::string>& conversationIds,
                                 AgentClient client) override;
  [[nodiscard]] bool routineDraftsRunning() override;

  // Probes the programs and their configured servers, and stores what it found. Blocks.
  void refreshNow();
  // The hand-offs that hold a run slot, reserved ones included.
  [[nodiscard]] std::vector<std::string> runningIds();
  // Output lines parsed so far, over all runs.
  [[nodiscard]] uint64_t linesParsed() const { return linesParsed_; }

  [[nodiscard]] CLILocator& locator() { return locator_; }
  [[nodiscard]] const std::filesystem::path& baseDirectory() const { return baseDirectory_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }

  double killGrace = 2.0;             // between SIGTERM and SIGKILL
  double drainGrace = 2.0;            // for the rest of the output after the program exited
  size_t outputCap = maxStdoutBytes;  // standard output read from one run
  // Words added at the end of a client's command line.
  std::map<AgentClient, std::vector<std::string>> extraArguments;

  // ---- Run set-up ----

  // The program's arguments for a run in folder; writes "mcp.json" there for Claude Code and
  // records a step for every allowed server it could not load. Throws on a write failure.
  std::vector<std::string> arguments(AgentClient client, const Handoff& handoff,
                                     const std::filesystem::path& folder,
                                     const HandoffSettings& settings);
  [[nodiscard]] std::string prompt(const Handoff& handoff) const;
  [[nodiscard]] std::string routinePrompt(const Handoff& handoff) const;
  // The level of a hand-off's agent: the routine's level for drafting runs, else read or draft.
  [[nodiscard]] AgentLevel level(const Handoff& handoff) const;
  // The agent server's MCP address.
  [[nodiscard]] std::string serverAddress() const;

  struct Run;

 private:
  HandoffRunner(Workspace& workspace, AgentServerControlling& server, Options options);

  // Appends the id to the waiting list or reserves a slot; true when it may start now.
  bool queueOrReserve(const std::string& handoffId);
  void launchLater(const std::string& handoffId);
  // Frees the hand-off's slot and reserves it for the first waiting one, which is returned.
  std::optional<std::string> releaseSlot(const std::string& handoffId);
  void launch(const std::string& handoffId);
  void recoverStale();
  void armTimeLimit(const std::shared_ptr<Run>& run, const HandoffSettings& settings);
  // From any thread: records why the run ends and signals its process group at once (SIGTERM,
  // then SIGKILL to whatever of the group is left after killGrace).
  void terminate(const std::shared_ptr<Run>& run, const std::string& reason,
                 HandoffStatus status = HandoffStatus::stopped);
  void watch(std::stop_token stop);

  // Output and ending (HandoffOutput.cpp); all but end() run on the run's queue.
  void receiveStdout(const std::string& bytes, const std::shared_ptr<Run>& run);
  // Whole lines the pipe reader kept past the cap (with the last bytes at the end of the output):
  // they are read like any others; the line the cap cut is dropped.
  void receiveAfterCap(const std::string& bytes, const std::shared_ptr<Run>& run);
  // Cuts the buffer's whole lines and applies their events in one go.
  void readLines(const std::shared_ptr<Run>& run);
  void processExited(const std::shared_ptr<Run>& run, int32_t status);
  void flush(const std::shared_ptr<Run>& run);
  void finish(const std::shared_ptr<Run>& run);
  // The events of one line, appended to events.
  void handle(const std::string& line, const std::shared_ptr<Run>& run,
              std::vector<HandoffEvent>& events);
  void apply(const std::vector<HandoffEvent>& events, const std::shared_ptr<Run>& run);
  void end(const std::string& handoffId, HandoffStatus status,
           const std::optional<std::string>& error, const std::shared_ptr<Run>& run);

  Workspace& workspace_;
  AgentServerControlling& server_;
  Options options_;
  std::filesystem::path home_;
  std::filesystem::path baseDirectory_;
  CLILocator locator_;

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Run>> runs_;
  std::vector<std::string> queued_;
  std::set<std::string> stopRequested_;
  std::map<AgentClient, Availability> found_;
  std::map<AgentClient, std::vector<std::string>> servers_;

  std::atomic<uint64_t> linesParsed_{0};
  // Launch threads, queue steps and the refresh's announcement pass through it.
  ShutdownGate gate_;

  // Time limits, kept off the runs' queues so that a backlog of output cannot delay them.
  struct Deadline {
    Date due;
    std::weak_ptr<Run> run;
    std::string reason;
    std::shared_ptr<WorkItem> item;
  };
  LoopTimer& timer_;
  std::mutex deadlineLock_;
  std::vector<Deadline> deadlines_;
  std::shared_ptr<Sleep> deadlineSleep_;  // the watchdog's current wait; a new limit ends it
  std::jthread watchdog_;                 // last: it stops before anything it uses goes
};

}  // namespace norl
