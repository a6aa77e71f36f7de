/*
 * Sorts new conversations in the background through an assistant program and keeps its pauses,
 * retries and backlog progress in a RoutineState in the store. Timer ticks and kicks from the
 * owner's actions both run on queue_: runSafely enters the gate, runOnce decides whether to sort,
 * sortBatch asks and applies, and fail turns a failure into a delay or a pause. Status refreshes
 * and sign-ins run on threads of their own and share statuses_, running_ and the kick flags with
 * the queue under lock_. Shutdown closes the gate, after which no new pass begins.
 */
#include "agents/routine/Routine.h"

#include <sys/stat.h>
#include <unicode/calendar.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "agents/routine/CLISortProgram.h"
#include "agents/runs/CLILocator.h"
#include "agents/runs/ChildProcess.h"
#include "agents/runs/HandoffRunner.h"
#include "agents/runs/RunText.h"
#include "core/models/Draft.h"
#include "core/models/Message.h"
#include "core/models/SenderRule.h"
#include "core/store/InstructionsFile.h"
#include "core/store/NorlStore.h"
#include "core/sync/ServicesChanged.h"
#include "core/triage/Triage.h"
#include "core/util/HostZone.h"
#include "core/util/Log.h"
#include "core/util/ThreadPriority.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// Seconds between probes of a program that is missing or signed out.
constexpr double kProbeAgain = 300;
constexpr double kLongestWait = 3600;
// Seven days in seconds: how far back turnOn looks for conversations to start with.
constexpr double kBacklogWindow = 604800;
constexpr size_t kLargestBacklog = 150;
// This many unsorted conversations start a run at once; fewer wait until the oldest is kOldest
// seconds old.
constexpr size_t kAtOnce = 10;
constexpr double kOldest = 600;
constexpr size_t kDraftsPerStart = 5;

// The routine may go on: no pause, no retry delay, no note, no failures in a row.
void clearPause(RoutineState& state) {
  state.pause.reset();
  state.resumeAt.reset();
  state.lastError.reset();
  state.failures = 0;
}

Routine::Step stepOf(Routine::StepKind kind) {
  return {kind, std::nullopt, 0};
}
Routine::Step pausedStep(RoutinePause pause) {
  return {Routine::StepKind::paused, pause, 0};
}

// stat follows links, so a link to a program counts, while a directory with its execute bit set
// does not.
bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string senderText(const Person& p) {
  return p.name.empty() ? p.email : p.name + " <" + p.email + ">";
}

// Null when ICU cannot make a calendar; callers must have a way to go on without one.
std::unique_ptr<icu::Calendar> currentCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return nullptr;
  return cal;
}

// The next full hour after now on the owner's clock.
Date nextFullHour(Date now) {
  auto cal = currentCalendar();
  if (cal) {
    UErrorCode status = U_ZERO_ERROR;
    // When the clocks go back, an hour of the day comes twice. These two settings fix which moment
    // a repeated or skipped wall time stands for.
    cal->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    cal->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    cal->setTime(toSeconds(now) * 1000.0, status);
    // Cut to the hour first, then add one: 14:20:35 becomes 14:00:00, then 15:00:00. Working on
    // the owner's clock gives a full hour also in zones that are half an hour off.
    cal->set(UCAL_MINUTE, 0);
    cal->set(UCAL_SECOND, 0);
    cal->set(UCAL_MILLISECOND, 0);
    cal->add(UCAL_HOUR_OF_DAY, 1, status);
    const UDate next = cal->getTime(status);
    // The result can lie behind now: at the second 1:30 of a night when clocks go back, the cut
    // gives the first 1:00, and an hour more is the second 1:00. Then a plain hour from now is
    // used.
    if (U_SUCCESS(status) && next / 1000.0 > toSeconds(now)) return dateFromSeconds(next / 1000.0);
  }
  return addSeconds(now, 3600);
}

}  // namespace

std::shared_ptr<Routine> Routine::make(Workspace& workspace,
                                       const std::shared_ptr<HandoffRunner>& runner,
                                       Options options) {
  auto program = std::make_shared<CLISortProgram>(
      runner->locator(), runner->baseDirectory() / "routine", runner->home(), 300);
  auto routine = make(workspace, program, &runner->locator(), runner, options);
  // The routine and its program use the runner's locator by reference, so the runner is held here
  // for as long as the routine lives. The drafting link to the same runner stays weak.
  routine->locatorOwner_ = runner;
  return routine;
}

std::shared_ptr<Routine> Routine::make(Workspace& workspace, std::shared_ptr<SortProgram> program,
                                       CLILocator* locator, std::weak_ptr<RoutineDrafting> drafting,
                                       Options options) {
  // The threads and queue blocks take weak_from_this, which works only for an object owned by a
  // shared_ptr, so a routine is made through here.
  return std::shared_ptr<Routine>(
      new Routine(workspace, std::move(program), locator, std::move(drafting), options));
}

// The queue is serial, so passes from ticks and kicks follow one another and never sort the same
// batch side by side.
Routine::Routine(Workspace& workspace, std::shared_ptr<SortProgram> program, CLILocator* locator,
                 std::weak_ptr<RoutineDrafting> drafting, Options options)
    : workspace_(workspace),
      program_(std::move(program)),
      locator_(locator),
      drafting_(std::move(drafting)),
      options_(options),
      queue_(std::make_unique<SerialQueue>("app.norl.routine", ThreadPriority::background)),
      resumeWait_(options.steady
                      ? *options.steady
                      : static_cast<const MonotonicClock&>(SystemMonotonicClock::shared())) {}

Routine::~Routine() {
  shutdown();
}

void Routine::shutdown() {
  // Makes a second call harmless, as when the destructor runs after an explicit shutdown.
  if (gate_.isClosed()) return;
  // A sort run may take minutes; it ends now and its pass ends with it.
  program_->cancel();
  // The gate waits for the pass inside it, so the program has to be cancelled first or this could
  // last as long as the run. It closes before the queue does, so a pass the queue still starts
  // returns off at once.
  gate_.closeAndWait();
  queue_->closeAndWait();
  // A sign-in program ended at its time limit is killed after its grace, before the quit.
  ChildProcess::awaitTerminations();
}

Date Routine::now() const {
  return options_.clock ? options_.clock->now() : workspace_.now();
}

// May return null; sortBatch then drops the timed notes and row leaves out the rule's reason.
std::unique_ptr<icu::Calendar> Routine::calendar() const {
  if (options_.calendar) return options_.calendar();
  HostZone::follow();
  return currentCalendar();
}

// Keeps the wait in two forms: the date in the state, which the caller must save, and its length
// for resumeWait_, which has a monotonic clock. For a probe at 12:00:00 that is 12:05:00 and 300
// seconds.
void Routine::waitUntil(RoutineState& state, Date until, Date at) {
  state.resumeAt = until;
  resumeWait_.begin("resume", until, toSeconds(until) - toSeconds(at));
}

bool Routine::waiting(const RoutineState& state, Date at) {
  // No wait the routine sets is longer than an hour (the last retry delay, the next full hour).
  return state.resumeAt && !resumeWait_.over("resume", *state.resumeAt, at, kLongestWait);
}

// ---- State ----

RoutineState Routine::loadState() const {
  // With no saved record the routine starts from a default state.
  return workspace_.store().get<RoutineState>(RoutineState::kId).value_or(RoutineState());
}

// A failed save is logged and the pass goes on with the state in memory; the next pass loads
// whatever was saved last.
void Routine::saveState(const RoutineState& state) const {
  try {
    workspace_.store().save(state);
  } catch (const std::exception& e) {
    Log::handoff.error("Could not save the routine's state: %{public}s", e.what());
  }
}

void Routine::notify() const {
  // The announcer goes with the application; a thread that outlives a shutdown stays quiet.
  if (auto pass = gate_.enter(); pass && options_.announcer) options_.announcer->post();
}

// ---- RoutineRunning ----

AssistantStatus Routine::status(AgentClient client) {
  // Unknown until the first probe of this client has been stored.
  std::lock_guard lock(lock_);
  auto it = statuses_.find(client);
  return it == statuses_.end() ? AssistantStatus::unknown : it->second;
}

bool Routine::isRunning() const {
  std::lock_guard lock(lock_);
  return running_;
}

// The threads below hold the routine, and so the locator, while they run; they touch the
// store only through the gate, so they may outlive a shutdown without harm.
void Routine::refreshStatus() {
  std::weak_ptr<Routine> weak = weak_from_this();
  startThread(ThreadPriority::background, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // An exception that left the thread's function would end the whole application, so it stops
    // here.
    try {
      self->refreshStatusNow();
    } catch (const std::exception& e) {
      Log::handoff.error("The routine's status refresh failed: %{public}s", e.what());
    }
  }).detach();
}

void Routine::signIn(AgentClient client) {
  std::weak_ptr<Routine> weak = weak_from_this();
  startThread(ThreadPriority::background, [weak, client] {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->signInNow(client);
    } catch (const std::exception& e) {
      Log::handoff.error("The routine's status refresh failed: %{public}s", e.what());
    }
  }).detach();
}

// A look from the owner lets a small, fresh batch go at once and skips the wait before the next
// probe. It does not shorten a limit pause or a retry delay.
void Routine::ownerLooked() {
  kick(true);
}

// To be called once: each tick plans the next, so a second call would begin a second chain.
void Routine::start() {
  std::weak_ptr<Routine> weak = weak_from_this();
  queue_->asyncAfter(std::chrono::duration<double>(options_.firstWake), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  refreshStatus();
}

void Routine::tick() {
  // A tick makes a single pass, while a kick goes on until a pass sorts nothing.
  runSafely(false);
  // The next wake-up is counted from the end of this one, so ticks that fall due during a long
  // run merge into one.
  std::weak_ptr<Routine> weak = weak_from_this();
  queue_->asyncAfter(std::chrono::duration<double>(options_.period), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void Routine::kick(bool looked) {
  {
    std::lock_guard lock(lock_);
    // Set before the early return, so a look is not lost when a kick without one is already
    // waiting in the queue.
    if (looked) lookedPending_ = true;
    if (scheduled_) return;
    scheduled_ = true;
  }
  std::weak_ptr<Routine> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    bool looked;
    {
      // The flags are cleared before the pass starts, so a kick that arrives during a long run
      // queues another pass instead of being swallowed.
      std::lock_guard lock(self->lock_);
      looked = self->lookedPending_;
      self->scheduled_ = false;
      self->lookedPending_ = false;
    }
    // A run that sorted may have left more: go on as if the owner looked.
    while (self->runSafely(looked).kind == StepKind::sorted) looked = true;
  });
}

void Routine::turnOn(AgentClient client, AgentLevel level) {
  const Date at = now();
  NorlStore& store = workspace_.store();
  store.updateSettings([&](AppSettings& s) {
    RoutineSettings r = s.routineSettings();
    r.enabled = true;
    r.client = client;
    r.level = level;
    r.offerDismissed = false;
    s.routine = r;
    // The handoff settings follow the same choice of assistant.
    s.handoff.client = client;
  });
  // Starts from an empty state, so an old pause, failure count or error note does not carry over.
  RoutineState state;
  const Date window = addSeconds(at, -kBacklogWindow);
  // Asks for one more than the limit, which tells a full backlog from one that was cut.
  auto backlog = candidates(window, at, kLargestBacklog + 1);
  Date since = window;
  if (backlog.size() > kLargestBacklog) {
    // With 151 found, the bound moves up to the last message of the 150th, the newest being first.
    // Later passes use the same bound and so leave the older conversations alone.
    since = backlog[kLargestBacklog - 1].lastMessageAt;
    backlog.resize(kLargestBacklog);
  }
  state.since = since;
  if (!backlog.empty()) {
    state.backlogTotal = static_cast<int64_t>(backlog.size());
    state.backlogDone = 0;
  }
  // Saved before the kick, because the pass loads its state from the store.
  saveState(state);
  Log::handoff.info("The routine was turned on with %{public}s: %ld conversations to start with",
                    assistantName(client), static_cast<long>(backlog.size()));
  kick(true);
}

// The since bound stays in the state; only the pause and the backlog progress go.
void Routine::turnOff() {
  workspace_.store().updateSettings([](AppSettings& s) {
    RoutineSettings r = s.routineSettings();
    r.enabled = false;
    s.routine = r;
  });
  RoutineState state = loadState();
  clearPause(state);
  state.backlogTotal.reset();
  state.backlogDone.reset();
  saveState(state);
  notify();
}

// Clears any pause or retry delay. After the fourth failure in a row the routine waits for this or
// for being turned on again.
void Routine::resume() {
  RoutineState state = loadState();
  clearPause(state);
  saveState(state);
  kick(true);
}

// ---- Probes ----

AssistantStatus Routine::probe(AgentClient client) {
  if (!locator_) return AssistantStatus::missing;
  // A path that no longer leads to an executable file is forgotten before the status is asked, so
  // the answer does not rest on a program that was moved or removed.
  if (auto path = locator_->path(client); path && !isExecutable(*path)) locator_->forget();
  return locator_->assistantStatus(client);
}

void Routine::refreshStatusNow() {
  std::map<AgentClient, AssistantStatus> found;
  // Probed before the gate is entered, so a shutdown need not wait for the probes; the store is
  // touched only after it.
  for (AgentClient c : {AgentClient::claudeCode, AgentClient::codex}) found[c] = probe(c);
  {
    std::lock_guard lock(lock_);
    statuses_ = found;
  }
  auto pass = gate_.enter();
  if (!pass) return;
  const RoutineSettings settings = workspace_.store().settings().routineSettings();
  const RoutineState state = loadState();
  // Only pauses that a ready program cures are lifted here. A limit waits for its hour, and a
  // failed pause for the owner.
  if (settings.enabled &&
      (state.pause == RoutinePause::missing || state.pause == RoutinePause::signedOut) &&
      found[settings.client] == AssistantStatus::ready) {
    Log::handoff.info("The routine's program is ready again: sorting resumes");
    RoutineState fresh = loadState();
    clearPause(fresh);
    saveState(fresh);
    kick(true);
  }
  notify();
}

void Routine::signInNow(AgentClient client) {
  if (auto process = program_->startSignIn(client)) {
    // Measured on the steady clock, so a change of the system time does not move the limit.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options_.signInLimit));
    while (process->isRunning()) {
      if (std::chrono::steady_clock::now() >= deadline || gate_.isClosed()) break;
      // Serves as the pause between probes and returns early when the program exits.
      process->waitExit(std::chrono::duration<double>(options_.signInPoll));
      if (probe(client) == AssistantStatus::ready) break;
    }
    // A program still open once the probe says ready is left alone; only one past the limit is
    // ended.
    if (process->isRunning() && std::chrono::steady_clock::now() >= deadline) {
      Log::handoff.error("The sign-in of %{public}s did not finish in ten minutes",
                         assistantName(client));
      process->terminate(std::chrono::seconds(2));
    }
  }
  refreshStatusNow();
}

// ---- One run ----

// Newest first, as RoutineSorting::toSort orders them, read from the store's index one at a time
// until `most` are found: a pass over a backlog of thousands decodes the few it sorts.
std::vector<Conversation> Routine::candidates(std::optional<Date> since, Date at,
                                              size_t most) const {
  // Without a since there is no lower bound, and the walk goes on until enough are found or the
  // index ends.
  return workspace_.store().unsortedConversations(most, [&](const Conversation& c) {
    // The index is in the order of the last message: every later one is older still.
    if (since && c.lastMessageAt < *since) return NorlStore::Take::stop;
    return RoutineSorting::needsSorting(c, since, at) ? NorlStore::Take::yes : NorlStore::Take::no;
  });
}

// The pass is held for the whole run, which is what shutdown waits for. Whatever is thrown becomes
// a step other than sorted, so the loop in kick ends instead of spinning on an error.
Routine::Step Routine::runSafely(bool looked) {
  auto pass = gate_.enter();
  if (!pass) return stepOf(StepKind::off);
  try {
    return runOnce(looked);
  } catch (const std::exception& e) {
    const std::string text = std::string("Norl could not sort: ") + e.what();
    Log::handoff.error("A pass of the routine failed: %{public}s", text);
    // Recording the failure needs the store, which may be the very thing that failed. If it throws
    // again, nothing is counted and the next tick tries afresh.
    try {
      RoutineState state = loadState();
      return fail(SortFailure::failed(text), state,
                  workspace_.store().settings().routineSettings().client, now());
    } catch (const std::exception& again) {
      Log::handoff.error("A pass of the routine failed: %{public}s", std::string(again.what()));
    }
  } catch (...) {
    Log::handoff.error("A pass of the routine failed: %{public}s", "an unknown error");
  }
  return stepOf(StepKind::retryScheduled);
}

// The checks go from cheap to costly: settings, pause, waiting conversations, the hourly cap, then
// the probe. The program is started only when all of them let the batch through.
Routine::Step Routine::runOnce(bool looked) {
  const AppSettings appSettings = workspace_.store().settings();
  const RoutineSettings settings = appSettings.routineSettings();
  if (!settings.enabled) return stepOf(StepKind::off);
  const Date at = now();
  RoutineState state = loadState();
  const AgentClient client = settings.client;
  const std::string name(assistantName(client));

  if (state.pause) {
    switch (*state.pause) {
      // Even a look from the owner does not end this pause.
      case RoutinePause::failed:
        return pausedStep(RoutinePause::failed);
      case RoutinePause::limit:
        if (waiting(state, at)) return pausedStep(RoutinePause::limit);
        // The pause is over, but the failure count and the last error stay until a run succeeds.
        state.pause.reset();
        state.resumeAt.reset();
        saveState(state);
        break;
      case RoutinePause::missing:
      case RoutinePause::signedOut: {
        // The wait spares a probe on each tick; an owner who looks may have just fixed the cause,
        // so it is skipped then.
        if (!looked && waiting(state, at)) return pausedStep(*state.pause);
        const AssistantStatus s = probe(client);
        {
          std::lock_guard lock(lock_);
          statuses_[client] = s;
        }
        if (s != AssistantStatus::ready) {
          // Any status but missing or ready, unknown included, is kept as signed out.
          state.pause =
              s == AssistantStatus::missing ? RoutinePause::missing : RoutinePause::signedOut;
          waitUntil(state, addSeconds(at, kProbeAgain), at);
          saveState(state);
          return pausedStep(*state.pause);
        }
        clearPause(state);
        saveState(state);
        notify();
        break;
      }
    }
  } else if (waiting(state, at)) {
    // A retry delay holds even when the owner looked; resume clears it.
    return stepOf(StepKind::delayed);
  }

  // A batch at most: fewer than that are all there are, and their oldest is known; a whole
  // batch goes at once whatever its age.
  static_assert(kAtOnce <= RoutineSorting::batchSize);
  const auto found = candidates(state.since, at, RoutineSorting::batchSize);
  if (found.empty()) {
    // Nothing is left to sort, so the backlog is over even if its count was never reached.
    if (state.backlogTotal) {
      state.backlogTotal.reset();
      state.backlogDone.reset();
      saveState(state);
      notify();
    }
    // No sorting run has just proved the program ready, so startDrafts is told to probe.
    startDrafts(settings, true);
    return stepOf(StepKind::nothingToSort);
  }

  // With no backlog both values are 0, and 0 < 0 is false.
  const bool backlog = state.backlogDone.value_or(0) < state.backlogTotal.value_or(0);
  Date oldest = found.front().lastMessageAt;
  for (const auto& c : found) oldest = std::min(oldest, c.lastMessageAt);
  // Three conversations whose oldest last message came 4 minutes ago wait; at 10 minutes they go.
  // Ten go at once, and a look or an open backlog skips the wait.
  const bool go =
      found.size() >= kAtOnce || looked || backlog || toSeconds(at) - toSeconds(oldest) >= kOldest;
  if (!go) return stepOf(StepKind::idle);

  const std::vector<Conversation> batch(
      found.begin(),
      found.begin() + static_cast<ptrdiff_t>(std::min(found.size(), RoutineSorting::batchSize)));
  // The batch goes whole or not at all: with room for 9 changes, a batch of 10 waits.
  if (workspace_.routineRoom(at) < static_cast<int64_t>(batch.size())) {
    // Noted at most once an hour, since ticks come far more often than the cap changes, and
    // counting all that wait walks the whole index.
    if (!capLoggedAt_ || toSeconds(at) - toSeconds(*capLoggedAt_) > 3600) {
      Log::handoff.info(
          "The routine reached %ld changes this hour: %ld conversations wait for the next hour",
          static_cast<long>(appSettings.rules.changeCapPerHour),
          static_cast<long>(candidates(state.since, at, SIZE_MAX).size()));
      capLoggedAt_ = at;
    }
    return stepOf(StepKind::capped);
  }

  // Probed right before the run, so a signed-out program leads to a pause and not to a counted
  // failure.
  const AssistantStatus s = probe(client);
  {
    std::lock_guard lock(lock_);
    statuses_[client] = s;
  }
  if (s != AssistantStatus::ready) {
    const bool missing = s == AssistantStatus::missing;
    state.pause = missing ? RoutinePause::missing : RoutinePause::signedOut;
    waitUntil(state, addSeconds(at, kProbeAgain), at);
    state.lastError =
        missing ? name + " is not on this computer any more" : name + " is signed out";
    saveState(state);
    Log::handoff.error("The routine paused: %{public}s", *state.lastError);
    notify();
    return pausedStep(*state.pause);
  }

  {
    std::lock_guard lock(lock_);
    running_ = true;
  }
  notify();
  Step step;
  // The flag must fall on both ways out, or isRunning would stay true; the exception then goes on
  // to runSafely.
  try {
    step = sortBatch(batch, state, settings, at);
  } catch (...) {
    std::lock_guard lock(lock_);
    running_ = false;
    throw;
  }
  {
    std::lock_guard lock(lock_);
    running_ = false;
  }
  notify();
  return step;
}

// Builds one prompt row per conversation, asks the program, and applies the checked answer. The
// order of the batch matters throughout, because the answer refers to conversations by their place
// in it.
Routine::Step Routine::sortBatch(const std::vector<Conversation>& batch, RoutineState& state,
                                 const RoutineSettings& settings, Date at) {
  const AgentClient client = settings.client;
  std::vector<PromptRow> rows;
  rows.reserve(batch.size());
  for (const auto& c : batch) rows.push_back(row(c));
  std::vector<std::string> kept;
  // Senders the owner's rules keep under needsYou; sorted so that the prompt does not depend on
  // the order of the rules.
  for (const auto& rule : workspace_.senderRules())
    if (rule.state == ConversationState::needsYou) kept.push_back(rule.email);
  std::sort(kept.begin(), kept.end());
  const std::string text = RoutineSorting::prompt(rows, InstructionsFile::read(), kept, at);

  SortAnswer answer;
  try {
    answer = RoutineSorting::check(program_->ask(text, client, settings.effectiveSortModel()),
                                   static_cast<int64_t>(batch.size()));
  } catch (const SortFailure& failure) {
    // A quit ended the run: nothing failed.
    if (gate_.isClosed()) return stepOf(StepKind::idle);
    return fail(failure, state, client, at);
  } catch (const std::exception& e) {
    if (gate_.isClosed()) return stepOf(StepKind::idle);
    return fail(SortFailure::failed(e.what()), state, client, at);
  }
  for (const auto& problem : answer.problems)
    Log::handoff.error("Sorting answer: %{public}s", problem);

  // Without a calendar the decisions go without their timed notes.
  auto cal = calendar();
  std::vector<SortDecision> decisions;
  SortOutcome outcome;
  try {
    // Row numbers start at 1, so n = 1 is batch[0]. An exception here or in applySort ends as a
    // counted failure.
    for (const auto& r : answer.rows)
      decisions.push_back(cal ? RoutineSorting::decision(r, batch, at, *cal)
                              : SortDecision(batch.at(static_cast<size_t>(r.n - 1)).id, r.state,
                                             r.reason, r.actionLabel, r.kind, std::nullopt));
    // Takes the batch as it was read before the run, which can take minutes; the outcome tells
    // apart those that moved meanwhile.
    outcome = workspace_.applySort(decisions, batch, at, Actor::routine(client));
  } catch (const std::exception& e) {
    return fail(SortFailure::failed(std::string("Norl could not save the sorting: ") + e.what()),
                state, client, at);
  }

  // One success ends the streak, so the fourth failure that pauses the routine must follow three
  // others directly.
  state.failures = 0;
  state.lastError.reset();
  state.resumeAt.reset();
  state.lastRunAt = at;
  if (state.backlogTotal) {
    // Counts the whole batch, also rows that were bad or had moved, so the progress cannot stall.
    // With a total of 25 and batches of 10 it goes 10, 20, then 30, which reaches the total and
    // clears both values.
    const int64_t done = state.backlogDone.value_or(0) + static_cast<int64_t>(batch.size());
    state.backlogDone = std::min(done, *state.backlogTotal);
    if (done >= *state.backlogTotal) {
      state.backlogTotal.reset();
      state.backlogDone.reset();
    }
  }
  saveState(state);
  Log::handoff.info(
      "The routine sorted %ld conversations with %{public}s: %ld changed, %ld moved meanwhile, "
      "%ld bad rows",
      static_cast<long>(outcome.sorted), assistantName(client),
      static_cast<long>(outcome.changed.size()), static_cast<long>(outcome.moved),
      static_cast<long>(answer.problems.size()));
  // The run has just shown that the program works, so no further probe is needed.
  startDrafts(settings, false);
  // Only a pass that sorted something lets kick go on; with none sorted, the same batch could come
  // back again and again.
  if (outcome.sorted >= 1) return {StepKind::sorted, std::nullopt, outcome.sorted};
  return stepOf(StepKind::idle);
}

// Writes the failure into the state, saves it and announces it. A limit, a sign-out and a missing
// program pause at once and leave the failure count as it is; other failures are retried first.
Routine::Step Routine::fail(const SortFailure& failure, RoutineState& state, AgentClient client,
                            Date at) {
  const std::string name(assistantName(client));
  switch (failure.code()) {
    case SortFailure::Case::limit:
      // A limit at 14:20 waits until 15:00.
      waitUntil(state, nextFullHour(at), at);
      state.pause = RoutinePause::limit;
      state.lastError = name + " reached the plan's limit: " + runtext::prefix(failure.text(), 200);
      saveState(state);
      Log::handoff.error("The routine paused: %{public}s", *state.lastError);
      notify();
      return pausedStep(RoutinePause::limit);
    case SortFailure::Case::failed: {
      state.failures += 1;
      const std::string cut = runtext::prefix(failure.text(), 300);
      state.lastError = cut;
      Log::handoff.error("A sorting run with %{public}s failed (%ld in a row): %{public}s", name,
                         static_cast<long>(state.failures), cut);
      // Failures 1, 2 and 3 take retryDelays[0], [1] and [2]. The fourth pauses without a date, so
      // no passing of time ends it, and the index below stays under 3.
      if (state.failures >= 4) {
        state.pause = RoutinePause::failed;
        state.resumeAt.reset();
        state.lastError = "Sorting with " + name + " failed " + std::to_string(state.failures) +
                          " times in a row: " + runtext::prefix(failure.text(), 200);
        saveState(state);
        Log::handoff.error("The routine paused: %{public}s", *state.lastError);
        notify();
        return pausedStep(RoutinePause::failed);
      }
      waitUntil(state, addSeconds(at, retryDelays[state.failures - 1]), at);
      saveState(state);
      notify();
      return stepOf(StepKind::retryScheduled);
    }
    case SortFailure::Case::signedOut: {
      // The braces hold the lock for the map alone; the rest of this case follows after them, with
      // the lock released.
      std::lock_guard lock(lock_);
      statuses_[client] = AssistantStatus::signedOut;
    }
      waitUntil(state, addSeconds(at, kProbeAgain), at);
      state.pause = RoutinePause::signedOut;
      state.lastError = name + " is signed out";
      saveState(state);
      Log::handoff.error("The routine paused: %{public}s", *state.lastError);
      notify();
      return pausedStep(RoutinePause::signedOut);
    case SortFailure::Case::missing:
      waitUntil(state, addSeconds(at, kProbeAgain), at);
      state.pause = RoutinePause::missing;
      state.lastError = name + " is not on this computer any more";
      saveState(state);
      Log::handoff.error("The routine paused: %{public}s", *state.lastError);
      notify();
      return pausedStep(RoutinePause::missing);
  }
  return stepOf(StepKind::idle);
}

PromptRow Routine::row(const Conversation& c) const {
  NorlStore& store = workspace_.store();
  auto messages = store.children<Message>(c.id);
  // A stable sort, so messages with the same date keep the order the store gave them.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const Message& a, const Message& b) { return a.date < b.date; });
  // The loop leaves the newest message that is not the owner's. The pointer goes into messages,
  // which must not change from here on.
  const Message* incoming = nullptr;
  for (const auto& m : messages)
    if (!m.isFromMe) incoming = &m;

  PromptRow r;
  if (incoming)
    r.from = senderText(incoming->from);
  else if (auto p = c.counterpart(workspace_.myEmails()))
    r.from = senderText(*p);
  else
    r.from = "unknown";
  std::string text = incoming ? runtext::trimmed(incoming->bodyText) : std::string();
  // A conversation without an incoming message, or with a blank one, is described by its snippet.
  if (text.empty()) text = c.snippet;
  r.text = runtext::prefix(text, 240);
  std::optional<SenderRule> rule;
  if (auto sender = workspace_.senderEmail(c)) rule = store.get<SenderRule>(*sender);
  if (auto cal = calendar())
    r.ruleWhy = Triage::why(c, rule ? &*rule : nullptr, now(), *cal).value_or("");
  r.subject = c.subject;
  r.messages = c.messageCount;
  r.unread = c.unread;
  r.ruleState = std::string(enumText(c.state));
  return r;
}

// Starts drafts for the newest few conversations that want one, unless the level is read or
// drafting is already under way. checkStatus asks for a probe first.
void Routine::startDrafts(const RoutineSettings& settings, bool checkStatus) {
  if (settings.level == AgentLevel::read) return;
  auto drafting = drafting_.lock();
  if (!drafting || drafting->routineDraftsRunning()) return;
  NorlStore& store = workspace_.store();
  const Date at = now();
  auto found = RoutineSorting::toDraft(
      store.draftableConversations(),
      [&](const std::string& id) { return !store.children<Draft>(id).empty(); }, at);
  // Newest first before the cut to five; the others are left for a later pass.
  std::stable_sort(found.begin(), found.end(), [](const Conversation& a, const Conversation& b) {
    return a.lastMessageAt > b.lastMessageAt;
  });
  if (found.size() > kDraftsPerStart) found.resize(kDraftsPerStart);
  if (found.empty()) return;
  // Probed only after something to draft was found, so an idle pass costs no probe here.
  if (checkStatus) {
    const AssistantStatus s = probe(settings.client);
    {
      std::lock_guard lock(lock_);
      statuses_[settings.client] = s;
    }
    if (s != AssistantStatus::ready) return;
  }
  std::vector<std::string> ids;
  try {
    for (const auto& c : found) {
      // The try is noted before drafting starts, so it stands even if the start fails.
      store.update<Conversation>(c.id, [&](Conversation& stored) { stored.draftTriedAt = at; });
      ids.push_back(c.id);
    }
    drafting->startRoutineDrafts(ids, settings.client);
  } catch (const std::exception& e) {
    // A failure to draft is only logged: it neither counts as a failed sort nor pauses the
    // routine.
    Log::handoff.error("The routine could not start drafting: %{public}s", e.what());
  }
}

}  // namespace norl
