#pragma once

// The sorting routine: in the background, the owner's own assistant (Claude through Claude Code,
// ChatGPT through Codex) sorts new mail by whose turn it is, in batches of at most 25, within the
// workspace's hourly change cap, and then starts a drafting hand-off for conversations that now
// need a reply. Program missing, signed out, the plan's limit and failing runs become pauses,
// retry delays and one note for the owner, all kept in the one stored RoutineState.
//
// Every run happens on the routine's own serial queue (a timer 5 s after start, then every 30 s,
// and every kick); the status refresh and the sign-in wait run on background threads. One lock
// guards the in-memory flags and probe results and is never held across a program run, a probe
// or a store call.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/routine/RoutineSorting.h"
#include "agents/routine/SortProgram.h"
#include "agents/runs/RoutineDrafting.h"
#include "agents/runs/SerialQueue.h"
#include "agents/runs/ShutdownGate.h"
#include "core/models/AppSettings.h"
#include "core/models/RoutineState.h"
#include "core/sync/RoutineRunning.h"
#include "core/util/SteadyWaits.h"

namespace norl {

class CLILocator;
class HandoffRunner;
class ServicesChanged;
class Workspace;

class Routine final : public RoutineRunning, public std::enable_shared_from_this<Routine> {
 public:
  // What one run did.
  enum class StepKind { off, paused, delayed, nothingToSort, idle, capped, retryScheduled, sorted };
  struct Step {
    StepKind kind = StepKind::idle;
    std::optional<RoutinePause> pause;  // paused
    int64_t count = 0;                  // sorted
    friend bool operator==(const Step&, const Step&) = default;
  };

  struct Options {
    const Clock* clock = nullptr;  // the system clock by default
    // Measures the waits before the next try, so a wall clock set back does not stretch them;
    // the system's monotonic clock by default.
    const MonotonicClock* steady = nullptr;
    ServicesChanged* announcer = nullptr;  // told whenever the routine's state changes
    double firstWake = 5;                  // seconds after start()
    double period = 30;                    // seconds between timer wake-ups
    double signInPoll = 3;                 // seconds between status probes while signing in
    double signInLimit = 600;              // seconds a sign-in may take
    // The owner's calendar; ICU's default one when none is given. May give none, and a pass
    // then goes on without it.
    std::function<std::unique_ptr<icu::Calendar>()> calendar;
  };

  static constexpr double retryDelays[] = {300, 900, 3600};

  // Over the hand-off runner: its program locator, its home and a "routine" folder beside its
  // run folders; drafting runs go through it. The runner must outlive the routine.
  [[nodiscard]] static std::shared_ptr<Routine> make(Workspace& workspace,
                                                     const std::shared_ptr<HandoffRunner>& runner,
                                                     Options options);
  // With a program and drafting service of the caller's own; locator answers the status probes
  // (it may be null when program is not a program on this computer).
  [[nodiscard]] static std::shared_ptr<Routine> make(Workspace& workspace,
                                                     std::shared_ptr<SortProgram> program,
                                                     CLILocator* locator,
                                                     std::weak_ptr<RoutineDrafting> drafting,
                                                     Options options);
  ~Routine() override;

  // RoutineRunning
  [[nodiscard]] AssistantStatus status(AgentClient client) override;
  void refreshStatus() override;
  void signIn(AgentClient client) override;
  void turnOn(AgentClient client, AgentLevel level) override;
  void turnOff() override;
  void ownerLooked() override;
  [[nodiscard]] bool isRunning() const override;
  void resume() override;
  // Before the store goes: the sort run under way is ended, and every pass, status refresh and
  // sign-in wait in progress is waited for or let go without touching the store again.
  void shutdown() override;

  // Starts the timer and a status refresh; once, right after construction.
  void start();
  // Asks for runs on the queue; requests that arrive while one waits merge into it.
  void kick(bool looked);
  // One run. Called only on the routine's queue (tests call it directly).
  Step runOnce(bool looked);
  // runOnce that never throws: an error of the store or the program is logged and counted as a
  // failed run.
  Step runSafely(bool looked);
  // Probes both programs and lifts a pause the probe resolves. Blocks.
  void refreshStatusNow();
  // Waits for the sign-in the owner started and refreshes the status. Blocks.
  void signInNow(AgentClient client);

  [[nodiscard]] RoutineState loadState() const;

 private:
  Routine(Workspace& workspace, std::shared_ptr<SortProgram> program, CLILocator* locator,
          std::weak_ptr<RoutineDrafting> drafting, Options options);

  [[nodiscard]] Date now() const;
  // The routine may go on at `until` (resumeAt), a wait that begins at `at`.
  void waitUntil(RoutineState& state, Date until, Date at);
  // Whether the wait set by waitUntil() still runs at `at`.
  [[nodiscard]] bool waiting(const RoutineState& state, Date at);
  [[nodiscard]] std::unique_ptr<icu::Calendar> calendar() const;
  void saveState(const RoutineState& state) const;
  void notify() const;
  // The program's readiness; a path that no longer leads to a program is forgotten first.
  AssistantStatus probe(AgentClient client);
  Step fail(const SortFailure& failure, RoutineState& state, AgentClient client, Date now);
  Step sortBatch(const std::vector<Conversation>& batch, RoutineState& state,
                 const RoutineSettings& settings, Date now);
  [[nodiscard]] PromptRow row(const Conversation& conversation) const;
  void startDrafts(const RoutineSettings& settings, bool checkStatus);
  [[nodiscard]] std::vector<Conversation> candidates(std::optional<Date> since, Date now,
                                                     size_t most) const;
  void tick();

  Workspace& workspace_;
  std::shared_ptr<SortProgram> program_;
  CLILocator* locator_;
  std::weak_ptr<RoutineDrafting> drafting_;
  Options options_;
  std::unique_ptr<SerialQueue> queue_;

  mutable std::mutex lock_;  // guards statuses_, running_, scheduled_, lookedPending_
  std::map<AgentClient, AssistantStatus> statuses_;
  bool running_ = false;
  bool scheduled_ = false;
  bool lookedPending_ = false;
  std::optional<Date> capLoggedAt_;  // only touched on the queue
  SteadyWaits resumeWait_;

  // Passes, the status refresh and the sign-in wait use the store only through it.
  mutable ShutdownGate gate_;
  // What owns the locator (the hand-off runner), kept as long as the routine's threads may use it.
  std::shared_ptr<void> locatorOwner_;
};

}  // namespace norl
