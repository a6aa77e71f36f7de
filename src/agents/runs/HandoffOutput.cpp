// A running program's output turned into steps, how a run ended, and the end of a hand-off.

#include <signal.h>
#include <string.h>

#include "agents/routine/CLISortProgram.h"
#include "agents/runs/HandoffRun.h"
#include "agents/runs/HandoffRunner.h"
#include "agents/runs/RunText.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentRecord.h"
#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace fs = std::filesystem;

namespace norl {

// The tail is copied under the intake lock and decoded after it is released, so the lock is held
// only for the copy.
std::optional<std::string> HandoffRunner::Run::stderrLastLine() const {
  std::string tail;
  {
    std::lock_guard lock(intake->mutex);
    tail = intake->stderrTail;
  }
  const auto lines = runtext::nonEmptyLines(runtext::decodeUtf8(tail));
  if (lines.empty()) return std::nullopt;
  return runtext::shown(lines.back(), errorChars);
}

// An empty chunk is the end of the stream. The run finishes when both that end and the exit have
// been seen, so whichever comes second calls finish; processExited holds the other half. The end
// is handled before the stop check, because a stopped run must still reach finish.
void HandoffRunner::receiveStdout(const std::string& bytes, const std::shared_ptr<Run>& run) {
  if (bytes.empty()) {
    run->stdoutClosed = true;
    flush(run);
    if (run->exited) finish(run);
    return;
  }
  // Once the run is being stopped its output decides nothing: the backlog goes unread.
  if (run->finished || run->stop()) return;
  run->stdoutBuffer += bytes;
  readLines(run);
}

void HandoffRunner::receiveAfterCap(const std::string& bytes, const std::shared_ptr<Run>& run) {
  bool dropped = false;
  {
    std::lock_guard lock(run->intake->mutex);
    // The queued amount is lowered before the stop check below, so chunks that go unread are
    // accounted for too. The min keeps the unsigned count from wrapping below zero.
    run->intake->afterCapQueued -= std::min(run->intake->afterCapQueued, bytes.size());
    // Reading and clearing the flag in one step under the lock logs a drop once, not again for
    // each later chunk.
    dropped = std::exchange(run->intake->afterCapDropped, false);
  }
  if (dropped)
    Log::handoff.error("Hand-off %{public}s wrote lines faster than they were read; some dropped",
                       run->handoffId);
  if (run->finished || run->stop()) return;
  // What is left of the line the cap cut is never read: its start is dropped with it.
  run->stdoutBuffer.assign(bytes);
  readLines(run);
}

// Handles the complete lines and keeps the unfinished rest for the next chunk: "a\nb\nc" gives "a"
// and "b" and leaves "c". Decoding waits for the whole line, so a UTF-8 character split between
// two chunks is joined before it is decoded.
void HandoffRunner::readLines(const std::shared_ptr<Run>& run) {
  std::vector<HandoffEvent> events;
  size_t start = 0;
  for (size_t nl; (nl = run->stdoutBuffer.find('\n', start)) != std::string::npos; start = nl + 1)
    handle(runtext::decodeUtf8(std::string_view(run->stdoutBuffer).substr(start, nl - start)), run,
           events);
  run->stdoutBuffer.erase(0, start);
  // The size is checked after the complete lines are removed, so it measures one unfinished line
  // and not a large chunk of short ones.
  if (run->stdoutBuffer.size() > maxLineBytes) {
    Log::handoff.error("Hand-off %{public}s wrote a line over 8 MB; dropped", run->handoffId);
    run->stdoutBuffer.clear();
    run->stdoutBuffer.shrink_to_fit();
  }
  // One write of the record for everything the chunk brought.
  apply(events, run);
}

void HandoffRunner::processExited(const std::shared_ptr<Run>& run, int32_t status) {
  run->exited = true;
  run->exitCode = status;
  // With exitSignal set, exitCode holds a signal number and not an exit code; finish words its
  // message accordingly.
  if (const auto process = run->process()) run->exitSignal = process->endedBySignal();
  if (run->stdoutClosed) {
    finish(run);
    return;
  }
  // A child of the program may keep the output open; what came so far counts after a short wait.
  std::weak_ptr<HandoffRunner> weakSelf = weak_from_this();
  // The timer holds the run but only a weak reference to the runner, so a pending wait does not
  // keep the runner alive. If the stream ends during the wait, receiveStdout finishes the run and
  // the timer finds finished set.
  run->queue->asyncAfter(std::chrono::duration<double>(drainGrace), [weakSelf, run] {
    auto self = weakSelf.lock();
    if (!self || run->finished) return;
    self->flush(run);
    self->finish(run);
  });
}

// Treats a last line without a newline as complete. It must run before finish, since handle
// ignores lines of a finished run. A second call finds the buffer empty and does nothing.
void HandoffRunner::flush(const std::shared_ptr<Run>& run) {
  if (run->stdoutBuffer.empty()) return;
  std::string rest = runtext::decodeUtf8(run->stdoutBuffer);
  run->stdoutBuffer.clear();
  std::vector<HandoffEvent> events;
  handle(rest, run, events);
  apply(events, run);
}

void HandoffRunner::handle(const std::string& line, const std::shared_ptr<Run>& run,
                           std::vector<HandoffEvent>& events) {
  const std::string text = runtext::trimmed(line);
  if (text.empty() || run->finished) return;
  ++linesParsed_;
  auto more = run->client == AgentClient::codex ? CodexStreamParser::parse(text)
                                                : ClaudeStreamParser::parse(text);
  events.insert(events.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
}

// Works in two stages: the loop updates the run's fields and collects step texts, then the record
// is written once. An error that ends the run is remembered and acted on after the loop, so the
// events behind it in the same chunk still count.
void HandoffRunner::apply(const std::vector<HandoffEvent>& events,
                          const std::shared_ptr<Run>& run) {
  if (events.empty()) return;
  std::vector<std::string> steps;
  std::optional<std::string> cannotWork;
  bool sawResult = false;
  for (const HandoffEvent& e : events) {
    // The count lives on the run, so it carries over from one chunk to the next. Any other event
    // resets it: error, step, error leaves 1.
    if (e.which == HandoffEvent::Case::error)
      ++run->errorsInARow;
    else
      run->errorsInARow = 0;
    switch (e.which) {
      case HandoffEvent::Case::step:
        steps.push_back(runtext::shown(e.text, stepChars));
        break;
      case HandoffEvent::Case::progress:
        run->lastText = runtext::shown(e.text, noteChars, true);
        steps.push_back(runtext::shown(e.text, stepChars));
        break;
      case HandoffEvent::Case::text:
        run->lastText = runtext::shown(e.text, noteChars, true);
        break;
      case HandoffEvent::Case::denied: {
        std::string joined;
        // The joining stops once the text is well past what is shown, so a long list of refusals
        // costs little; the line below cuts it to stepChars.
        for (size_t i = 0; i < e.names.size() && joined.size() < stepChars * 4; ++i)
          joined += (i ? ", " : "") + runtext::shown(e.names[i], stepChars);
        steps.push_back(runtext::shown("Not allowed: " + joined, stepChars));
        break;
      }
      case HandoffEvent::Case::result:
        run->resultSuccess = e.success;
        sawResult = true;
        // The same text is kept at two lengths: resultText as a possible error message, lastText
        // as the note. A blank result leaves the earlier agent text in place.
        if (e.resultText) {
          std::string t = runtext::shown(*e.resultText, noteChars, true);
          if (!runtext::trimmed(t).empty()) {
            run->resultText = runtext::shown(*e.resultText, errorChars);
            run->lastText = std::move(t);
          }
        }
        break;
      case HandoffEvent::Case::error: {
        const std::string said = runtext::shown(e.text, errorChars);
        run->lastError = said;
        Log::handoff.error("Hand-off %{public}s: %{public}s", run->handoffId, said);
        // Signed out, out of quota, or only errors since the last sign of work: waiting for the
        // time limit would only hide why.
        const auto kind = CLISortProgram::classify(said, std::nullopt, "").code();
        // The first error that qualifies gives the reason; later ones in the same batch do not
        // replace it.
        if (!cannotWork &&
            (kind == SortFailure::Case::signedOut || kind == SortFailure::Case::limit ||
             run->errorsInARow >= errorsThatEndARun))
          cannotWork = said;
        break;
      }
    }
  }
  if (cannotWork) terminate(run, *cannotWork, HandoffStatus::failed);
  // resultWait lets the timer start only once, though a program may report several results. If the
  // program exits during the wait, the timer steps back and processExited leads to finish.
  if (sawResult && !run->resultWait) {
    // The result is the run's answer: a program that stays after it is not waited for.
    run->resultWait = true;
    std::weak_ptr<HandoffRunner> weakSelf = weak_from_this();
    run->queue->asyncAfter(std::chrono::duration<double>(drainGrace), [weakSelf, run] {
      auto self = weakSelf.lock();
      if (!self || run->finished || run->exited) return;
      Log::handoff.info("Hand-off %{public}s gave its result and did not exit; ending it",
                        run->handoffId);
      self->flush(run);
      self->finish(run);
    });
  }
  if (steps.empty()) return;
  // A flood of steps keeps only the newest: the record stays small, and so does each write.
  if (steps.size() > maxSteps) steps.erase(steps.begin(), steps.end() - maxSteps);
  const Date now = workspace_.now();
  try {
    workspace_.store().update<Handoff>(run->handoffId, [&](Handoff& h) {
      for (const auto& text : steps) {
        // A step equal to the newest saved one is skipped, so three reads in a row show as one
        // line. Adding a step marks the earlier ones done, which leaves only the newest open.
        if (!h.steps.empty() && h.steps.back().text == text) continue;
        for (auto& s : h.steps) s.done = true;
        h.steps.push_back({text, false, now});
      }
      if (h.steps.size() > maxSteps)
        h.steps.erase(h.steps.begin(), h.steps.end() - static_cast<std::ptrdiff_t>(maxSteps));
    });
  } catch (const std::exception& e) {
    Log::handoff.error("Could not save steps of %{public}s: %{public}s", run->handoffId, e.what());
  }
}

// Decides between stopped, finished and failed, then hands over to end. The flag is set first
// because the end of the stream, the exit and the timers can each lead here; only the first call
// counts. A stop that was already asked for wins over the result and exit code.
void HandoffRunner::finish(const std::shared_ptr<Run>& run) {
  if (run->finished) return;
  run->finished = true;
  if (run->timeoutItem) run->timeoutItem->cancel();
  if (const auto stop = run->stop()) {
    // A run that reported only errors since its last sign of work ends with its own words.
    if (run->timedOut && run->errorsInARow > 0 && run->lastError) {
      Log::handoff.error("Hand-off %{public}s failed: %{public}s", run->handoffId, *run->lastError);
      end(run->handoffId, HandoffStatus::failed, run->lastError, run);
    } else {
      end(run->handoffId, stop->second, stop->first, run);
    }
    return;
  }
  std::string fallback =
      std::string(title(run->client)) + " exited with code " + std::to_string(run->exitCode);
  if (run->exitSignal) {
    fallback =
        std::string(title(run->client)) + " was stopped by signal " + std::to_string(run->exitCode);
    // sigabbrev_np gives the name without its prefix, or null for an unknown number: signal 9 ends
    // as "was stopped by signal 9 (SIGKILL)".
    if (const char* name = ::sigabbrev_np(run->exitCode))
      fallback += " (SIG" + std::string(name) + ")";
  }
  std::optional<std::string> error;
  // Without a reported failure the exit code decides: code 0 finishes well, another code fails
  // even after a successful result. A reported failure fails even with code 0. The program's own
  // last error is preferred, and the fallback sentence is used only when nothing else was said.
  if (run->resultSuccess != false) {
    if (run->exitCode != 0) error = run->lastError ? run->lastError : run->stderrLastLine();
    if (run->exitCode != 0 && !error) error = fallback;
  } else {
    error = run->lastError    ? run->lastError
            : run->resultText ? run->resultText
                              : run->stderrLastLine();
    if (!error) error = fallback;
  }
  if (!error) {
    end(run->handoffId, HandoffStatus::finished, std::nullopt, run);
    return;
  }
  Log::handoff.error("Hand-off %{public}s failed: %{public}s", run->handoffId, *error);
  end(run->handoffId, HandoffStatus::failed, error, run);
}

// Frees the slot and picks the next hand-off under one lock. The placeholder takes the slot before
// the launch, so the count stays right meanwhile. With a limit of 2 and two runs, one ending
// leaves 1 and the oldest queued one makes it 2 again. If the limit was lowered to 1 while three
// ran, two remain and none starts.
std::optional<std::string> HandoffRunner::releaseSlot(const std::string& handoffId) {
  std::lock_guard lock(lock_);
  runs_.erase(handoffId);
  // A setting of zero or less counts as 1; otherwise the queue would never move.
  const int64_t limit = std::max<int64_t>(1, workspace_.store().settings().handoff.maxConcurrent);
  if (static_cast<int64_t>(runs_.size()) >= limit || queued_.empty()) return std::nullopt;
  std::string next = queued_.front();
  queued_.erase(queued_.begin());
  runs_[next] = Run::placeholder();
  return next;
}

// Closes the hand-off in the store, cleans up after the run and starts the next one. The run may
// be null, in which case the names come from the record and the cleanup is skipped. Each store
// write has its own try block, so one that throws is logged and the slot is still released at the
// end.
void HandoffRunner::end(const std::string& handoffId, HandoffStatus status,
                        const std::optional<std::string>& error, const std::shared_ptr<Run>& run) {
  NorlStore& store = workspace_.store();
  const auto handoff = store.get<Handoff>(handoffId);
  const std::vector<HandoffTarget> targets =
      handoff ? handoff->targets : std::vector<HandoffTarget>{};
  const bool finishedWell = status == HandoffStatus::finished;
  auto byThisRun = [&](const Conversation& c) {
    return run && c.noteBy && c.noteBy->agentId() == run->agentId;
  };

  std::string agentName;
  std::optional<std::string> note;
  if (run) {
    agentName = run->agentName;
    // The note is chosen in order: one the run's agent left on a target conversation, then the
    // last text cut to 500, then, unless the run finished well, the error.
    for (const HandoffTarget& t : targets) {
      if (t.which != HandoffTarget::Case::conversation) continue;
      const auto c = store.get<Conversation>(t.id);
      if (c && byThisRun(*c) && c->note) {
        note = c->note;
        break;
      }
    }
    if (!note && run->lastText) note = runtext::prefix(*run->lastText, 500);
  } else {
    agentName = handoff && handoff->client == AgentClient::codex ? "Codex" : "Claude";
  }
  if (!note && !finishedWell) note = error;

  const Date now = workspace_.now();
  try {
    store.update<Handoff>(handoffId, [&](Handoff& h) {
      h.status = status;
      h.endedAt = now;
      h.error = error;
      h.resultNote = note;
      for (auto& s : h.steps) s.done = true;
    });
  } catch (const std::exception& e) {
    Log::handoff.error("Could not save the end of %{public}s: %{public}s", handoffId, e.what());
  }

  for (const HandoffTarget& t : targets) {
    if (t.which != HandoffTarget::Case::conversation) continue;
    try {
      store.update<Conversation>(t.id, [&](Conversation& c) {
        // A conversation that meanwhile belongs to another hand-off is left alone. A note the
        // agent wrote itself is also kept when the run failed.
        if (c.handoffId != handoffId) return;
        c.handoffId.reset();
        if (!finishedWell && !byThisRun(c)) {
          c.note = agentName + " did not finish: " + error.value_or(std::string(enumText(status)));
          c.noteBy = Actor::rule("Norl");
        }
      });
    } catch (const std::exception& e) {
      Log::handoff.error("Could not clear the hand-off on %{public}s: %{public}s", t.id, e.what());
    }
  }

  if (run) {
    try {
      store.remove<AgentRecord>(run->agentId);
    } catch (const std::exception& e) {
      Log::handoff.error("Could not revoke the hand-off agent %{public}s: %{public}s", run->agentId,
                         e.what());
    }
    std::error_code ec;
    if (fs::exists(run->folder, ec)) {
      fs::remove_all(run->folder, ec);
      if (ec)
        Log::handoff.error("Could not remove %{public}s: %{public}s", run->folder.string(),
                           ec.message());
    }
    // Whatever the program left running in its group goes with the run.
    if (auto process = run->process(); process && process->signalGroup(0))
      process->terminate(std::chrono::duration<double>(killGrace));
    // Set here as well, so that a drain timer still pending does nothing even when end was reached
    // without finish.
    run->finished = true;
    if (run->timeoutItem) run->timeoutItem->cancel();
    run->queue->close();
  }

  const std::string title =
      handoff ? runtext::prefix(handoff->instruction, 80) : std::string("the hand-off");
  const size_t count = targets.size();
  const std::string counted =
      count == 1 ? "1 conversation" : std::to_string(count) + " conversations";
  const bool routine = handoff && handoff->isRoutine();
  std::string summary;
  switch (status) {
    case HandoffStatus::stopped:
      summary = routine ? agentName + " was stopped while drafting"
                        : agentName + " was stopped on “" + title + "”";
      if (error) summary += ": " + *error;
      break;
    case HandoffStatus::finished:
      if (routine) {
        summary = agentName + " looked at " + counted + " for a draft";
      } else {
        summary = agentName + " finished “" + title + "”";
        if (note) summary += ": " + runtext::shown(*note, 120);
      }
      break;
    default:
      summary = routine ? agentName + " could not draft for " + counted
                        : agentName + " failed on “" + title + "”";
      if (error) summary += ": " + runtext::shown(*error, 160);
      break;
  }
  // The entry carries the agent's name along with its id, as the agent's record has been removed
  // above.
  const Actor actor = run ? Actor::agent(run->agentId, run->agentName) : Actor::rule(agentName);
  try {
    store.save(
        ActivityEntry(newId(), now, actor, ActivityKind::handoff, summary, "handoff:" + handoffId));
  } catch (const std::exception& e) {
    Log::handoff.error("Could not record the hand-off %{public}s: %{public}s", handoffId, e.what());
  }

  // Comes last, so the next hand-off starts after this one's conversations, folder and record have
  // been dealt with. The launch happens outside the lock that releaseSlot takes.
  const auto next = releaseSlot(handoffId);
  if (next) launchLater(*next);
}

}  // namespace norl
