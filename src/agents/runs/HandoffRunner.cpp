/*
 * Runs hand-offs as child programs, from the saved request to the end of the process. A start
 * saves a Handoff, then either reserves a slot in runs_ with a placeholder or waits in queued_;
 * launch checks the program on a thread of its own, makes a token and replaces the placeholder
 * with a real Run. From there the spawn, the output and the exit go through that run's serial
 * queue, while stops and the time limit signal the process from other threads. lock_ guards the
 * slots, the waiting list, the early stop requests and the discovery caches; deadlineLock_ guards
 * the time limits. Launches and run steps enter gate_, so shutdown can wait for those in progress
 * and turn away later ones; recoverStale settles what an earlier session left unfinished.
 */
#include "agents/runs/HandoffRunner.h"

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "agents/runs/HandoffRun.h"
#include "agents/runs/ProcessGroup.h"
#include "agents/runs/RunText.h"
#include "agents/runs/ServerDiscovery.h"
#include "core/models/AgentRecord.h"
#include "core/models/Conversation.h"
#include "core/models/Event.h"
#include "core/models/TodayItem.h"
#include "core/secrets/Tokens.h"
#include "core/store/NorlStore.h"
#include "core/sync/ServicesChanged.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"
#include "core/workspace/WorkspaceError.h"

namespace fs = std::filesystem;

namespace norl {

namespace {

// An unset or empty HOME gives "/", so the result is never an empty path.
fs::path userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "/";
}

// Checks the shape alone: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere. recoverStale deletes the folders whose names pass, so loosening this widens what gets
// removed.
bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The clients launch can run. Both start methods refuse others before anything is saved.
bool hasProgram(AgentClient c) {
  return c == AgentClient::claudeCode || c == AgentClient::codex;
}

// Past the output cap: the whole lines of bytes short enough to be a program's step or result
// record, in order; longer ones are bulk text and are dropped, and so are lines that find the
// queue of kept lines full. Called under the intake's lock.
std::string keepAfterCap(HandoffRunner::Run::Intake& intake, std::string_view bytes) {
  // A line may be spread over several calls: its beginning waits in afterCapLine, or
  // afterCapSkipping remembers that the rest of it is to be thrown away. The result holds complete
  // lines only, each with its line feed.
  std::string kept;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    // Without a line feed nl is npos, and the piece is all that remains.
    const std::string_view piece = bytes.substr(0, nl);
    // Measured before the append, so afterCapLine never grows beyond the limit. With 10 bytes to
    // spare, a piece of 10 is still taken and one of 11 turns the whole line into a skipped one.
    if (!intake.afterCapSkipping &&
        intake.afterCapLine.size() + piece.size() > HandoffRunner::afterCapLineBytes) {
      intake.afterCapSkipping = true;
      intake.afterCapLine.clear();
      intake.afterCapLine.shrink_to_fit();
    }
    if (!intake.afterCapSkipping) intake.afterCapLine.append(piece);
    // The unfinished line stays in the intake for the next call, or for the end of output, which
    // hands it on without a line feed.
    if (nl == std::string_view::npos) break;
    if (!intake.afterCapSkipping) {
      // The extra byte is the line feed. kept.size() is part of the sum below because the caller
      // adds this call's lines to afterCapQueued only after the return.
      const size_t size = intake.afterCapLine.size() + 1;
      if (intake.afterCapQueued + kept.size() + size <= HandoffRunner::afterCapQueuedBytes) {
        kept += intake.afterCapLine;
        kept += '\n';
      } else {
        intake.afterCapDropped = true;
      }
    }
    // Each line feed starts afresh, whether the line before it was kept, skipped or found no room.
    intake.afterCapLine.clear();
    intake.afterCapSkipping = false;
    bytes.remove_prefix(nl + 1);
  }
  return kept;
}

}  // namespace

// Its queue is null and it has no process, so code that takes a run out of runs_ must compare it
// with this pointer before using either.
const std::shared_ptr<HandoffRunner::Run>& HandoffRunner::Run::placeholder() {
  static const std::shared_ptr<Run> sentinel = [] {
    auto r = std::make_shared<Run>();
    r->folder = "/";
    return r;
  }();
  return sentinel;
}

void HandoffRunner::Run::setProcess(std::shared_ptr<ChildProcess> p) {
  std::lock_guard lock(control_);
  process_ = std::move(p);
}

// Hands out a shared copy, so the process object stays alive for the caller even if setProcess
// replaces it meanwhile.
std::shared_ptr<ChildProcess> HandoffRunner::Run::process() const {
  std::lock_guard lock(control_);
  return process_;
}

// The first reason wins. A time limit that fires after the owner's stop changes nothing here, and
// the false tells terminate not to signal a second time.
bool HandoffRunner::Run::setStop(const std::string& reason, HandoffStatus status) {
  std::lock_guard lock(control_);
  if (stop_) return false;
  stop_.emplace(reason, status);
  return true;
}

std::optional<std::pair<std::string, HandoffStatus>> HandoffRunner::Run::stop() const {
  std::lock_guard lock(control_);
  return stop_;
}

// Recovery runs before the caller gets the runner, so no hand-off of this session exists yet and
// each one still queued or running in the store is a leftover.
std::shared_ptr<HandoffRunner> HandoffRunner::make(Workspace& workspace,
                                                   AgentServerControlling& server,
                                                   Options options) {
  std::shared_ptr<HandoffRunner> runner(new HandoffRunner(workspace, server, std::move(options)));
  runner->recoverStale();
  return runner;
}

// Members are initialised in the order the class declares them, not the order written here.
// options_ has to come before home_, home_ before locator_, and whatever watch uses before
// watchdog_, whose thread may run at once.
HandoffRunner::HandoffRunner(Workspace& workspace, AgentServerControlling& server, Options options)
    : workspace_(workspace),
      server_(server),
      options_(std::move(options)),
      home_(options_.home.value_or(userHome())),
      // The same folder the workspace lets agents attach run files from.
      baseDirectory_(workspace.agentFileFolders().handoffRuns),
      locator_(home_, options_.shell.value_or(CLILocator::ownerLoginShell())),
      timer_(options_.timer ? *options_.timer : SystemLoopTimer::shared()),
      watchdog_([this](std::stop_token stop) { watch(stop); }) {}

HandoffRunner::~HandoffRunner() {
  shutdown();
}

void HandoffRunner::shutdown() {
  // Makes a second call harmless, such as the destructor's after an explicit shutdown.
  if (gate_.isClosed()) return;
  // Launches and run steps in progress end first; later ones find the gate closed.
  gate_.closeAndWait();
  // Copied out so that lock_ is not held while processes are ended and queues drained.
  // Placeholders are left out, having neither; with the gate closed, none of them can turn into a
  // real run any more.
  std::vector<std::shared_ptr<Run>> started;
  {
    std::lock_guard lock(lock_);
    for (const auto& [id, run] : runs_)
      if (run != Run::placeholder()) started.push_back(run);
  }
  for (const auto& run : started) {
    // Signal 0 delivers nothing and asks only whether the group still exists.
    if (auto process = run->process(); process && process->signalGroup(0))
      process->terminate(std::chrono::duration<double>(killGrace));
    run->queue->closeAndWait();
  }
  // A program that ignores SIGTERM is killed after the grace, not left running after a quit.
  ChildProcess::awaitTerminations();
  watchdog_.request_stop();
  // A thread cannot join itself, so the join is skipped if shutdown happens to run on the
  // watchdog.
  if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) watchdog_.join();
}

// ---- Start ----

std::string HandoffRunner::start(const std::string& instruction,
                                 const std::vector<HandoffTarget>& targets,
                                 std::optional<AgentClient> given) {
  // Everything is checked before the first save, so an unsuitable client, an empty request or a
  // missing target throws without leaving a hand-off behind.
  NorlStore& store = workspace_.store();
  const AgentClient client = given.value_or(store.settings().handoff.client);
  if (!hasProgram(client))
    throw WorkspaceError::invalid("hand-offs run with Claude Code or Codex, not " +
                                  std::string(title(client)));
  std::string words = runtext::trimmed(instruction);
  // An empty instruction is accepted when there are targets; the default instruction then takes
  // its place.
  if (words.empty() && targets.empty())
    throw WorkspaceError::invalid("say what the agent should do");
  for (const HandoffTarget& t : targets) {
    switch (t.which) {
      case HandoffTarget::Case::conversation:
        if (!store.get<Conversation>(t.id)) throw WorkspaceError::notFound("conversation " + t.id);
        break;
      case HandoffTarget::Case::todayItem:
        if (!store.get<TodayItem>(t.id)) throw WorkspaceError::notFound("today item " + t.id);
        break;
      case HandoffTarget::Case::event:
        if (!store.get<Event>(t.id)) throw WorkspaceError::notFound("event " + t.id);
        break;
    }
  }
  if (words.empty()) words = std::string(Handoff::kDefaultInstruction);

  Handoff handoff(newId(), client, words, targets);
  handoff.createdAt = workspace_.now();
  // Has to be saved before the launch, which gets only the id and reads the hand-off back from the
  // store.
  store.save(handoff);
  for (const HandoffTarget& t : targets)
    if (t.which == HandoffTarget::Case::conversation)
      store.update<Conversation>(t.id, [&](Conversation& c) { c.handoffId = handoff.id; });

  // The slot is taken here on the caller's thread and the slow launch happens elsewhere. The id is
  // returned at once, also for a hand-off that has to wait; later failures show in its stored
  // status, not as an exception.
  if (queueOrReserve(handoff.id)) launchLater(handoff.id);
  return handoff.id;
}

// Unlike start, ids that no longer exist are passed over, and it throws only when none is left.
// The conversations are not marked with the hand-off's id either.
std::string HandoffRunner::startRoutineDrafts(const std::vector<std::string>& conversationIds,
                                              AgentClient client) {
  if (!hasProgram(client))
    throw WorkspaceError::invalid("the routine runs with Claude or ChatGPT, not " +
                                  std::string(title(client)));
  NorlStore& store = workspace_.store();
  std::vector<HandoffTarget> targets;
  for (const auto& id : conversationIds)
    if (store.get<Conversation>(id)) targets.push_back(HandoffTarget::conversation(id));
  if (targets.empty()) throw WorkspaceError::invalid("nothing to draft");
  Handoff handoff(newId(), client, "Draft answers where one is due", std::move(targets));
  handoff.createdAt = workspace_.now();
  // The kind makes level use the routine's own setting and gives the agent the assistant's name in
  // launch.
  handoff.handoffKind = HandoffKind::routine;
  store.save(handoff);
  if (queueOrReserve(handoff.id)) launchLater(handoff.id);
  return handoff.id;
}

bool HandoffRunner::routineDraftsRunning() {
  for (const Handoff& h : workspace_.store().all<Handoff>(true, 50))
    if (h.isRoutine() && (h.status == HandoffStatus::queued || h.status == HandoffStatus::running))
      return true;
  return false;
}

// Counting and reserving happen under one lock, so two starts at once cannot both take the last
// slot. Placeholders count as well: with a limit of 2 and one run, the next hand-off reserves the
// second slot and the one after it joins queued_, to be launched when a slot is released.
bool HandoffRunner::queueOrReserve(const std::string& handoffId) {
  std::lock_guard lock(lock_);
  // A setting of zero or less counts as 1; otherwise nothing would ever get a slot, and the
  // waiting hand-offs would stay waiting.
  const int64_t limit = std::max<int64_t>(1, workspace_.store().settings().handoff.maxConcurrent);
  if (static_cast<int64_t>(runs_.size()) >= limit) {
    queued_.push_back(handoffId);
    return false;
  }
  runs_[handoffId] = Run::placeholder();
  return true;
}

// The detached thread holds a strong pointer, so the runner outlives the launch. The gate pass
// taken inside launch is what makes shutdown wait for it.
void HandoffRunner::launchLater(const std::string& handoffId) {
  std::thread([self = shared_from_this(), handoffId] { self->launch(handoffId); }).detach();
}

AgentLevel HandoffRunner::level(const Handoff& handoff) const {
  const AppSettings settings = workspace_.store().settings();
  if (handoff.isRoutine()) return settings.routineSettings().level;
  return settings.handoff.runLevel();
}

// ---- Launch ----

void HandoffRunner::launch(const std::string& handoffId) {
  // Hand-offs a quit interrupts stay in the store and are settled at the next start.
  auto pass = gate_.enter();
  if (!pass) return;
  NorlStore& store = workspace_.store();
  const auto handoff = store.get<Handoff>(handoffId);
  if (!handoff) {
    // Gone before it started: only the slot goes, and the next waiting hand-off gets it.
    if (const auto next = releaseSlot(handoffId)) launchLater(*next);
    return;
  }
  const AgentClient client = handoff->client;
  const std::string clientTitle(title(client));
  // A stop asked while only the slot is held; looked at again after every slow step, since the
  // program's checks below can take seconds.
  const auto stopAsked = [&] {
    std::lock_guard lock(lock_);
    // Asking uses the request up: erase returns 1 for a stop that was waiting, and the next call
    // returns false. A caller that gets true must therefore end the hand-off.
    return stopRequested_.erase(handoffId) > 0;
  };
  const auto endStopped = [&] {
    end(handoffId, HandoffStatus::stopped, "Stopped before it started", nullptr);
  };
  if (stopAsked()) return endStopped();
  const auto program = locator_.path(client);
  if (!program) {
    end(handoffId, HandoffStatus::failed, clientTitle + " is not installed on this computer",
        nullptr);
    return;
  }
  // A program that can tell it is signed out would only fail, or wait, without a word.
  if (const auto line = locator_.signedOutLine(client)) {
    end(handoffId, HandoffStatus::failed,
        clientTitle + " is signed out" + (line->empty() ? std::string() : ": " + *line), nullptr);
    return;
  }
  if (!server_.isRunning()) {
    try {
      server_.start();
    } catch (const std::exception& e) {
      end(handoffId, HandoffStatus::failed,
          std::string("Norl's agent server did not start: ") + e.what(), nullptr);
      return;
    }
  }
  // The checks above may have taken a while, so this is the last look before a token and an agent
  // record are made.
  if (stopAsked()) return endStopped();
  const HandoffSettings settings = store.settings().handoff;
  std::string token;
  try {
    // The record below keeps only the hash. The token itself goes to the program in NORL_TOKEN,
    // which also lets recoverStale recognise leftover processes by hashing what they carry.
    token = Tokens::make(clientCode(client));
  } catch (const std::exception& e) {
    end(handoffId, HandoffStatus::failed, clientTitle + " did not start: " + e.what(), nullptr);
    return;
  }
  const std::string agentName = handoff->isRoutine()
                                    ? std::string(assistantName(client))
                                    : (client == AgentClient::codex ? "Codex" : "Claude");
  AgentRecord agent(newId(), agentName, client, level(*handoff), Tokens::hash(token), true);
  agent.createdAt = workspace_.now();

  // Nobody else sees this run until it replaces the placeholder in runs_, so its fields can be
  // filled without a lock.
  auto run = std::make_shared<Run>();
  run->handoffId = handoffId;
  run->client = client;
  run->agentId = agent.id;
  run->agentName = agentName;
  run->folder = baseDirectory_ / handoffId;
  run->queue =
      std::make_unique<SerialQueue>("app.norl.handoff." + handoffId, ThreadPriority::background);

  ChildOptions options;
  try {
    // Saved before the program exists, so the token's hash is on record from the program's first
    // moment, and after a crash too.
    store.save(agent);
    fs::create_directories(baseDirectory_);
    // The folder holds the run's server list; only the owner may read it.
    if (::mkdir(run->folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("mkdir", run->folder,
                                 std::error_code(errno, std::generic_category()));
    ::chmod(run->folder.c_str(), 0700);
    options.program = *program;
    options.arguments = arguments(client, *handoff, run->folder, settings);
    options.directory = run->folder;
    Environment env = CLILocator::cleanEnvironment(locator_.loginPath());
    env["NORL_TOKEN"] = token;
    options.environment = std::move(env);
    options.stderrMode = ChildOptions::Output::pipe;
    {
      // From here stop() finds the run itself; one asked before reaches it through its reason,
      // which the start on the run's queue looks at before the program is spawned.
      std::lock_guard lock(lock_);
      // stop() reads runs_ and stopRequested_ under the same lock, so a stop falls either before
      // this swap and is picked up on the next line, or after it and finds the run. No moment in
      // between can lose one.
      runs_[handoffId] = run;
      if (stopRequested_.erase(handoffId) > 0)
        run->setStop("Stopped before it started", HandoffStatus::stopped);
    }
    const Date now = workspace_.now();
    store.update<Handoff>(handoffId, [&](Handoff& h) {
      h.status = HandoffStatus::running;
      h.startedAt = now;
      h.agentId = run->agentId;
    });
  } catch (const std::exception& e) {
    Log::handoff.error("Hand-off %{public}s did not start: %{public}s", handoffId, e.what());
    end(handoffId, HandoffStatus::failed, clientTitle + " did not start: " + e.what(), run);
    return;
  }

  // The process starts on the run's queue, so a stop asked meanwhile is seen in order.
  std::weak_ptr<HandoffRunner> weakSelf = weak_from_this();
  // The closure holds the run strongly but the runner weakly, so a queued start does not keep a
  // discarded runner alive.
  run->queue->async([weakSelf, run, options = std::move(options), settings] {
    auto self = weakSelf.lock();
    if (!self || run->finished) return;
    // launch may have returned and given up its own pass by now, so this step needs one of its
    // own.
    auto pass = self->gate_.enter();
    if (!pass) return;
    if (const auto stop = run->stop()) {
      // Set before end, so a step that checks it finds the run already settled.
      run->finished = true;
      self->end(run->handoffId, stop->second, stop->first, run);
      return;
    }
    // The run holds its process and the process gets these handlers, so a strong pointer in them
    // would form a cycle that keeps the run alive.
    std::weak_ptr<Run> weakRun = run;
    // Every step of the run passes the gate, so none outlives a shutdown.
    auto forward = [weakSelf, weakRun](auto work) {
      // Moves work from a reader's thread to the run's serial queue, where it runs in the order it
      // was handed over. It is dropped if the run or the runner is gone or the gate is closed.
      if (auto r = weakRun.lock())
        r->queue->async([weakSelf, r, work = std::move(work)] {
          auto s = weakSelf.lock();
          if (!s) return;
          if (auto inside = s->gate_.enter()) work(*s, r);
        });
    };
    // The readers drop what passes the cap and keep standard error's tail themselves, so a
    // flood never grows the queue past the cap.
    auto intake = run->intake;
    const std::string id = run->handoffId;
    ChildProcess::Handlers handlers;
    // An empty string marks the end of the output. Each chunk is split under the intake's lock
    // into the part within the cap, for receiveStdout, and the lines kept past it, for
    // receiveAfterCap.
    handlers.onStdout = [forward, intake, id, cap = self->outputCap](std::string bytes) {
      const bool end = bytes.empty();
      std::string kept;
      {
        std::lock_guard lock(intake->mutex);
        if (bytes.empty()) {
          // The end: the last line, when it has no line feed, is read too.
          if (intake->capped && !intake->afterCapSkipping) kept = std::move(intake->afterCapLine);
        } else if (!intake->capped) {
          // Does not wrap below zero: a chunk that exactly fills the room already sets capped, so
          // this branch is not entered again. With a cap of 100 and 90 bytes read, a chunk of 30
          // has room for 10; those are read as usual and the other 20 go through keepAfterCap.
          const size_t room = cap - intake->stdoutTotal;
          if (bytes.size() >= room) {
            intake->capped = true;
            // The line the cap cuts is dropped to its end.
            intake->afterCapSkipping = room ? bytes[room - 1] != '\n' : !intake->endsLine;
            // Must come before the resize, which cuts off the very bytes this view covers.
            kept = keepAfterCap(*intake, std::string_view(bytes).substr(room));
            bytes.resize(room);
            Log::handoff.error(
                "Hand-off %{public}s wrote more than %ld bytes; past them only lines up to %ld "
                "bytes are read",
                id, static_cast<long>(cap), static_cast<long>(afterCapLineBytes));
          }
          intake->stdoutTotal += bytes.size();
          // An empty rest leaves the flag as the chunk before it set it.
          if (!bytes.empty()) intake->endsLine = bytes.back() == '\n';
        } else {
          kept = keepAfterCap(*intake, bytes);
          bytes.clear();
        }
        intake->afterCapQueued += kept.size();
      }
      // The order of these three matters: bytes within the cap, then kept lines, then the end
      // marker, so the queue sees the output as it was written and the end last.
      if (!bytes.empty())
        forward([bytes = std::move(bytes)](HandoffRunner& s, const std::shared_ptr<Run>& r) {
          s.receiveStdout(bytes, r);
        });
      if (!kept.empty())
        forward([kept = std::move(kept)](HandoffRunner& s, const std::shared_ptr<Run>& r) {
          s.receiveAfterCap(kept, r);
        });
      if (end)
        forward([](HandoffRunner& s, const std::shared_ptr<Run>& r) { s.receiveStdout({}, r); });
    };
    handlers.onStderr = [intake](std::string bytes) {
      std::lock_guard lock(intake->mutex);
      intake->stderrTail += bytes;
      // The cut goes down to stderrKeep, which must not exceed stderrLimit or the unsigned
      // subtraction could wrap. The tail may then begin in the middle of a line.
      if (intake->stderrTail.size() > stderrLimit)
        intake->stderrTail.erase(0, intake->stderrTail.size() - stderrKeep);
    };
    // Goes through the same queue as the output. The exit and the end of the output are separate
    // events, so the run records each in a flag of its own.
    handlers.onExit = [forward](int status) {
      forward([status](HandoffRunner& s, const std::shared_ptr<Run>& r) {
        s.processExited(r, status);
      });
    };
    try {
      // Output may arrive before this line is done, but what it forwards waits behind this step on
      // the serial queue and so finds the process set.
      run->setProcess(ChildProcess::spawn(options, std::move(handlers)));
    } catch (const std::exception& e) {
      Log::handoff.error("Hand-off %{public}s did not start: %{public}s", run->handoffId, e.what());
      run->finished = true;
      self->end(run->handoffId, HandoffStatus::failed,
                std::string(title(run->client)) + " did not start: " + e.what(), run);
      return;
    }
    if (run->process()->adoptsOrphans())
      Log::handoff.info(
          "Hand-off %{public}s runs as a child subreaper: what it starts ends with it, also "
          "outside its process group",
          run->handoffId);
    else
      Log::handoff.error(
          "Hand-off %{public}s could not be made a child subreaper: only its process group ends "
          "with it",
          run->handoffId);
    // Kept with the hand-off, so that a start after a crash can end what is left of it.
    if (const auto group = ProcessGroup::name(run->process()->pid())) {
      // Losing this record only weakens cleanup after a crash, so a failed save is logged and the
      // run goes on.
      try {
        self->workspace_.store().update<Handoff>(run->handoffId,
                                                 [&](Handoff& h) { h.process = group; });
      } catch (const std::exception& e) {
        Log::handoff.error("Could not save steps of %{public}s: %{public}s", run->handoffId,
                           e.what());
      }
    }
    // Armed after the spawn, so time spent waiting for a slot or checking the program does not
    // count against the limit.
    self->armTimeLimit(run, settings);
    // A stop that came while the program started has to reach it too.
    if (const auto stop = run->stop(); stop && run->process()->signalGroup(0))
      run->process()->terminate(std::chrono::duration<double>(self->killGrace));
  });
}

void HandoffRunner::armTimeLimit(const std::shared_ptr<Run>& run, const HandoffSettings& settings) {
  // At least one minute, so a setting of 0 gives "Stopped after 1 minute, the time limit" rather
  // than a limit already due.
  const int64_t minutes = std::max<int64_t>(1, settings.timeoutMinutes);
  Deadline d;
  d.due = addSeconds(timer_.now(), static_cast<double>(minutes) * 60);
  d.run = run;
  d.reason = "Stopped after " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
             ", the time limit";
  // Shared with the run: cancelling timeoutItem makes watch discard this limit when it comes due.
  d.item = std::make_shared<WorkItem>();
  run->timeoutItem = d.item;
  std::shared_ptr<Sleep> sleep;
  {
    std::lock_guard lock(deadlineLock_);
    deadlines_.push_back(std::move(d));
    // Copied under the lock and ended outside it. It is null until the watchdog first goes to
    // wait, and then no waking is needed because watch looks at the list before it sleeps.
    sleep = deadlineSleep_;
  }
  // The watchdog may be waiting for a later limit, or for none.
  if (sleep) sleep->end();
}

// One thread serves the limits of all runs. With limits due in 600 and 1800 seconds it waits 600,
// handles the first, then waits about 1200 for the second; a limit armed meanwhile ends the wait
// and the earliest is picked again.
void HandoffRunner::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<Deadline> due;
    std::shared_ptr<Sleep> sleep;
    double wait = LoopTimer::kMaxWait;
    {
      std::lock_guard lock(deadlineLock_);
      const Date now = timer_.now();
      auto next =
          std::min_element(deadlines_.begin(), deadlines_.end(),
                           [](const Deadline& a, const Deadline& b) { return a.due < b.due; });
      if (next != deadlines_.end() && next->due <= now) {
        // Taken off the list under the lock and handled after it is released. One is taken per
        // turn without sleeping, so several that are due together follow each other directly.
        due = std::move(*next);
        deadlines_.erase(next);
      } else {
        if (next != deadlines_.end()) wait = toSeconds(next->due) - toSeconds(now);
        // Made under the lock, so a limit armed from here on ends this very wait.
        sleep = deadlineSleep_ = std::make_shared<Sleep>();
      }
    }
    if (!due) {
      // A wait that ends early does no harm, since the next turn compares the clock with the list
      // again.
      timer_.wait(*sleep, wait, stop);
      continue;
    }
    if (!due->item->isCancelled())
      if (auto run = due->run.lock()) {
        // Set before the signal goes out, so a step that handles the resulting exit can already
        // tell it was the time limit.
        run->timedOut = true;
        terminate(run, due->reason);
      }
  }
}

void HandoffRunner::terminate(const std::shared_ptr<Run>& run, const std::string& reason,
                              HandoffStatus status) {
  // Only the caller whose reason was recorded goes on to signal, so the group is not terminated
  // twice and the first explanation stays.
  if (!run->setStop(reason, status)) return;
  // Not started yet: the start sees the reason and ends the run.
  const auto process = run->process();
  if (!process || !process->signalGroup(0)) return;
  // The whole group, so the shells and servers the program started stop with it; whatever of it
  // is left after the grace period is killed, also when the program itself has gone.
  const std::string id = run->handoffId;
  process->terminate(std::chrono::duration<double>(killGrace), [id] {
    Log::handoff.info("Hand-off %{public}s ignored SIGTERM, sending SIGKILL", id);
  });
}

// ---- Stop ----

void HandoffRunner::stop(const std::string& handoffId) {
  // Handles three cases: a waiting hand-off leaves the list and is ended here, one that holds only
  // a slot leaves a request for launch, and a real run is terminated. An id that is neither
  // waiting nor in runs_ does nothing.
  std::shared_ptr<Run> run;
  bool wasQueued = false;
  {
    std::lock_guard lock(lock_);
    // Removed under the lock, so a slot released at the same moment cannot also launch it.
    if (auto it = std::find(queued_.begin(), queued_.end(), handoffId); it != queued_.end()) {
      queued_.erase(it);
      wasQueued = true;
    } else if (auto found = runs_.find(handoffId); found != runs_.end()) {
      if (found->second == Run::placeholder()) {
        stopRequested_.insert(handoffId);
        return;
      }
      run = found->second;
    }
  }
  if (wasQueued) {
    end(handoffId, HandoffStatus::stopped, "Stopped before it started", nullptr);
  } else if (run) {
    // Signalled from here, not from the run's queue, which may be busy with a backlog of output.
    terminate(run, "Stopped by the owner");
  }
}

// Includes hand-offs that hold only a placeholder, but not those waiting in queued_.
std::vector<std::string> HandoffRunner::runningIds() {
  std::lock_guard lock(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, run] : runs_) ids.push_back(id);
  return ids;
}

// ---- Recovery ----

void HandoffRunner::recoverStale() {
  // The order counts: leftover processes are ended while the agent records still hold the token
  // hashes that identify them, and only then are the records and the run folders removed.
  NorlStore& store = workspace_.store();
  const Date now = workspace_.now();
  for (const Handoff& h : store.all<Handoff>(true)) {
    if (h.status != HandoffStatus::queued && h.status != HandoffStatus::running) continue;
    // A program that outlived a killed Norl would go on working under a revoked token.
    if (h.process && ProcessGroup::killLeftover(*h.process))
      Log::handoff.info("Ended what hand-off %{public}s left running", h.id);
    // Caught for each hand-off, so one that cannot be saved does not keep the others from being
    // settled.
    try {
      store.update<Handoff>(h.id, [&](Handoff& stale) {
        stale.process.reset();
        stale.status = HandoffStatus::failed;
        stale.error = "Norl quit before it finished";
        stale.endedAt = now;
      });
      for (const HandoffTarget& t : h.targets)
        if (t.which == HandoffTarget::Case::conversation)
          store.update<Conversation>(t.id, [&](Conversation& c) {
            // Cleared only if the link still names this hand-off; a conversation since given to
            // another one keeps its newer link.
            if (c.handoffId == h.id) c.handoffId.reset();
          });
    } catch (const std::exception&) {
      // Settled again at the next start.
    }
  }
  // Helpers that left the run's group live on when its holder was killed with Norl; they still
  // carry the run's token, whose hash the run's agent record keeps.
  std::set<std::string> staleTokens;
  for (const AgentRecord& agent : store.all<AgentRecord>())
    if (agent.isHandoff) staleTokens.insert(agent.tokenHash);
  if (!staleTokens.empty()) {
    // The records hold no plain token, so the value each process carries is hashed and looked up
    // among the stale ones.
    const int ended = ProcessGroup::killCarrying("NORL_TOKEN", [&](std::string_view token) {
      return staleTokens.contains(Tokens::hash(token));
    });
    if (ended > 0) Log::handoff.info("Ended %ld processes hand-offs left running", long(ended));
  }
  for (const AgentRecord& agent : store.all<AgentRecord>()) {
    // Agent records that do not belong to hand-offs are left alone.
    if (!agent.isHandoff) continue;
    try {
      store.remove<AgentRecord>(agent.id);
    } catch (const std::exception& e) {
      Log::handoff.error("Could not revoke the stale hand-off agent %{public}s: %{public}s",
                         agent.id, e.what());
    }
  }
  std::error_code ec;
  if (!fs::exists(baseDirectory_, ec)) return;
  fs::directory_iterator it(baseDirectory_, ec);
  if (ec) {
    Log::handoff.error("Could not list %{public}s: %{public}s", baseDirectory_.string(),
                       ec.message());
    return;
  }
  for (const auto& entry : it) {
    // Run folders are named after their hand-off's id; entries with other names are not touched.
    if (!isUUID(entry.path().filename().string())) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
    if (rm)
      Log::handoff.error("Could not remove the stale hand-off folder %{public}s: %{public}s",
                         entry.path().string(), rm.message());
  }
}

// ---- Programs ----

HandoffRunning::Availability HandoffRunner::availability(AgentClient client) {
  // Answers from what the last refreshNow stored and looks nothing up itself. Before the first
  // refresh a client gets a default Availability, and discoverServers likewise an empty list.
  std::lock_guard lock(lock_);
  if (auto it = found_.find(client); it != found_.end()) return it->second;
  return {};
}

std::vector<std::string> HandoffRunner::discoverServers(AgentClient client) {
  std::lock_guard lock(lock_);
  if (auto it = servers_.find(client); it != servers_.end()) return it->second;
  return {};
}

// Holds the runner weakly, unlike launchLater: if it is gone before the thread starts, there is
// nothing left to refresh.
void HandoffRunner::refresh() {
  std::weak_ptr<HandoffRunner> weakSelf = weak_from_this();
  std::thread([weakSelf] {
    if (auto self = weakSelf.lock()) self->refreshNow();
  }).detach();
}

void HandoffRunner::refreshNow() {
  // Forgotten first, so a program installed or removed since the last look is noticed.
  locator_.forget();
  (void)locator_.loginPath();
  std::map<AgentClient, Availability> found;
  for (AgentClient c : {AgentClient::claudeCode, AgentClient::codex}) {
    Availability a;
    a.installed = locator_.path(c).has_value();
    if (a.installed) a.version = locator_.version(c);
    found[c] = a;
  }
  std::map<AgentClient, std::vector<std::string>> servers;
  servers[AgentClient::claudeCode] = ServerDiscovery::claudeCode(home_);
  servers[AgentClient::codex] =
      ServerDiscovery::codexServers(ServerDiscovery::codexConfig(home_).value_or(""));
  {
    // The lookups above ran without the lock, so starts and stops were not held up by them. Both
    // maps are replaced together, and until then readers get the earlier answers.
    std::lock_guard lock(lock_);
    found_ = std::move(found);
    servers_ = std::move(servers);
  }
  // Posted after the maps are in place, so a listener that asks again gets the new answers.
  // Holding the pass makes shutdown wait for the post, and a closed gate suppresses it.
  if (auto pass = gate_.enter(); pass && options_.announcer) options_.announcer->post();
}

}  // namespace norl
