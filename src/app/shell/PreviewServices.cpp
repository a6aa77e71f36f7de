/*
 * Plays the agent side of a hand-off without an agent. start() stores the hand-off as running,
 * marks its conversations with the hand-off's id and gives the run a thread of its own. That
 * thread writes progress steps with pauses between them, does one piece of work through the
 * workspace, stores the end state and takes the marks off. stop() may come while it plays, so
 * stop() and a successful run both look at the stored status before they write an end. The routine
 * half only edits settings.
 */
#include "app/shell/PreviewServices.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <set>
#include <sstream>

#include "core/models/Account.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

constexpr std::string_view kLookedAtIt = "Looked at it. Nothing was sent.";
constexpr std::string_view kStoppedOnError = "Stopped on an error. Nothing was sent.";
constexpr std::string_view kStopped = "Stopped. Nothing was sent.";

// Live means without an end state yet. stop() and the successful end of run() test this, so a
// state that is already final is kept.
bool previewIsLive(HandoffStatus s) {
  return s == HandoffStatus::queued || s == HandoffStatus::running;
}

// Empty pieces are dropped, so two separators in a row give no blank word: "a  b" split at spaces
// gives "a" and "b".
std::vector<std::string> words(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, separator))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// The first word of the name, else of the address, else the whole text.
std::string firstName(const Person& person) {
  const std::string& whole = person.name.empty() ? person.email : person.name;
  auto pieces = words(whole, ' ');
  return pieces.empty() ? whole : pieces.front();
}

// The predicate is never true, so only the time-out or the stop token ends the wait. The mutex and
// the condition are local because no other thread has to signal them: the token itself wakes the
// wait.
bool sleepFor(double seconds, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// The lock guards every other member. playing is counted apart from tasks because stop() removes a
// run's entry while its thread is still on its way out; the count falls only when the run really
// ends, which is what waitForRuns() needs.
struct PreviewHandoffRunner::Shared {
  std::mutex lock;
  std::condition_variable ended;
  std::map<std::string, std::stop_source> tasks;  // runs still playing, by hand-off id
  std::vector<std::jthread> threads;
  int playing = 0;
};

PreviewHandoffRunner::PreviewHandoffRunner(NorlStore& store, Workspace& workspace,
                                           Options options)
    : store_(store),
      workspace_(workspace),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {
  // A null clock and an empty sleeper are filled in here, so the rest of the class uses both
  // without a check.
  if (!options_.clock) options_.clock = &SystemClock::shared();
  if (!options_.sleep) options_.sleep = sleepFor;
}

PreviewHandoffRunner::~PreviewHandoffRunner() {
  std::vector<std::jthread> threads;
  {
    // The threads are moved out under the lock but joined after it is released. Each run takes the
    // same lock in its last step, so joining while holding it would deadlock.
    std::lock_guard g(shared_->lock);
    for (auto& [id, source] : shared_->tasks) source.request_stop();
    threads.swap(shared_->threads);
  }
  threads.clear();  // joins
}

void PreviewHandoffRunner::waitForRuns() {
  std::unique_lock g(shared_->lock);
  shared_->ended.wait(g, [&] { return shared_->playing == 0; });
}

AgentRecord PreviewHandoffRunner::agentFor(AgentClient client) {
  // The level comes from the current settings, so after the owner changes it the next run no
  // longer matches the old record and gets one of the new level.
  const AgentLevel level = store_.settings().handoff.runLevel();
  // Only records made for hand-offs are reused: an agent the owner connected keeps its own name
  // and token out of preview runs.
  for (const auto& record : store_.all<AgentRecord>(true)) {
    if (record.isHandoff && record.client == client && record.level == level && !record.paused)
      return record;
  }
  AgentRecord made(newId(), client == AgentClient::codex ? "Codex" : "Claude", client, level,
                   "preview", true, *options_.clock);
  store_.save(made);
  return made;
}

std::string PreviewHandoffRunner::start(const std::string& instruction,
                                        const std::vector<HandoffTarget>& targets,
                                        std::optional<AgentClient> client) {
  const AgentClient resolved = client.value_or(store_.settings().handoff.client);
  const AgentRecord agent = agentFor(resolved);

  Handoff handoff(newId(), resolved, instruction, targets, *options_.clock);
  handoff.status = HandoffStatus::running;
  handoff.startedAt = options_.clock->now();
  handoff.agentId = agent.id;
  // Saved before the marks and the thread: a mark then names a stored hand-off, and run() finds
  // the record when it reads it by id.
  store_.save(handoff);
  const std::string id = handoff.id;

  try {
    for (const auto& target : targets) {
      if (target.which != HandoffTarget::Case::conversation) continue;
      store_.update<Conversation>(target.id, [&](Conversation& c) { c.handoffId = id; });
    }
  } catch (const std::exception& e) {
    // No run will end this hand-off: end it here so it does not show as running for ever.
    try {
      store_.update<Handoff>(id, [&](Handoff& h) {
        h.status = HandoffStatus::failed;
        h.endedAt = options_.clock->now();
        h.error = e.what();
        h.resultNote = std::string(kStoppedOnError);
      });
    } catch (...) {
    }
    // Takes back the marks set before the failure. If the second of three conversations threw, the
    // first still names this hand-off and is cleared; one that names another hand-off is left as
    // it is. Errors here are swallowed so that the caller gets the original one.
    for (const auto& target : targets) {
      if (target.which != HandoffTarget::Case::conversation) continue;
      try {
        store_.update<Conversation>(target.id, [&](Conversation& c) {
          if (c.handoffId == id) c.handoffId.reset();
        });
      } catch (...) {
      }
    }
    throw;
  }

  // The entry and the count are set under the lock before the thread exists, so even a run that
  // ends at once finds them in place when it takes the lock to remove them.
  std::lock_guard g(shared_->lock);
  std::stop_source source;
  shared_->tasks[id] = source;
  ++shared_->playing;
  // The thread holds its own copies of the id and the agent, because run() takes both by reference
  // and outlives this call.
  shared_->threads.emplace_back(
      [this, id, agent, token = source.get_token()] { run(id, agent, token); });
  return id;
}

void PreviewHandoffRunner::stop(const std::string& handoffId) {
  // A copied stop source shares its state with the one in the map, so the request still reaches
  // the run after the entry is erased.
  std::optional<std::stop_source> source;
  {
    std::lock_guard g(shared_->lock);
    if (auto it = shared_->tasks.find(handoffId); it != shared_->tasks.end()) {
      source = it->second;
      shared_->tasks.erase(it);
    }
  }
  if (source) source->request_stop();

  // The end is written here and not by the run, which leaves without writing one when its pause is
  // cut short. An unknown or already ended hand-off is left alone.
  auto handoff = store_.get<Handoff>(handoffId);
  if (!handoff || !previewIsLive(handoff->status)) return;
  try {
    store_.update<Handoff>(handoffId, [&](Handoff& h) {
      h.status = HandoffStatus::stopped;
      h.endedAt = options_.clock->now();
      h.resultNote = std::string(kStopped);
    });
  } catch (...) {
  }
  for (const auto& target : handoff->targets) {
    if (target.which != HandoffTarget::Case::conversation) continue;
    try {
      store_.update<Conversation>(target.id, [&](Conversation& c) {
        // A conversation may have been given to a newer hand-off meanwhile; that mark must stay.
        if (c.handoffId == handoffId) c.handoffId.reset();
      });
    } catch (...) {
    }
  }
}

HandoffRunning::Availability PreviewHandoffRunner::availability(AgentClient client) {
  if (client == AgentClient::claudeCode || client == AgentClient::codex)
    return {true, std::string("preview")};
  return {false, std::nullopt};
}

std::vector<std::string> PreviewHandoffRunner::discoverServers(AgentClient) { return {}; }

void PreviewHandoffRunner::run(const std::string& handoffId, const AgentRecord& agent,
                               std::stop_token stop) {
  auto& clock = *options_.clock;
  // The last step is the one in progress: earlier ones are set done before the new one is added
  // open, so at the third step two are done and one is not. A failed write only loses the step and
  // the run plays on.
  auto step = [&](const std::string& text) {
    try {
      store_.update<Handoff>(handoffId, [&](Handoff& h) {
        for (auto& s : h.steps) s.done = true;
        h.steps.push_back(HandoffStep{text, false, clock.now()});
      });
    } catch (...) {
    }
  };
  auto clearMarks = [&](const Handoff& handoff) {
    for (const auto& target : handoff.targets) {
      if (target.which != HandoffTarget::Case::conversation) continue;
      try {
        store_.update<Conversation>(target.id, [&](Conversation& c) {
          if (c.handoffId == handoff.id) c.handoffId.reset();
        });
      } catch (...) {
      }
    }
  };
  // Every way out of run() must pass here once, or waitForRuns() would wait for ever. Erasing is
  // harmless when stop() has already removed the entry.
  auto end = [&] {
    std::lock_guard g(shared_->lock);
    shared_->tasks.erase(handoffId);
    --shared_->playing;
    shared_->ended.notify_all();
  };

  auto handoff = store_.get<Handoff>(handoffId);
  if (!handoff) return end();
  const Actor actor = agent.actor();
  const Date started = clock.now();
  std::string result(kLookedAtIt);

  std::vector<std::string> conversationIds;
  for (const auto& t : handoff->targets)
    if (t.which == HandoffTarget::Case::conversation) conversationIds.push_back(t.id);

  // A conversation anywhere among the targets decides before an event does, and an event counts
  // only as the first target. An event that is no longer stored falls back to the item script.
  enum class Script { one, several, event, item } script = Script::item;
  std::optional<Conversation> conversation;
  std::optional<Event> event;
  if (conversationIds.size() == 1) conversation = store_.get<Conversation>(conversationIds[0]);
  if (conversation) {
    script = Script::one;
  } else if (!conversationIds.empty()) {
    script = Script::several;
  } else if (!handoff->targets.empty() &&
             handoff->targets.front().which == HandoffTarget::Case::event) {
    event = store_.get<Event>(handoff->targets.front().id);
    if (event) script = Script::event;
  }

  // When no counterpart is found these defaults stay, and the reply opens with "Hi there".
  Person counterpart("there", "");
  std::string first = "there";
  if (script == Script::one) {
    std::set<std::string> mine;
    // The addresses of the owner's accounts, given to counterpart() so that it can tell the owner
    // from the other people.
    for (const auto& a : store_.all<Account>()) mine.insert(a.email);
    if (auto c = conversation->counterpart(mine)) counterpart = *c;
    first = firstName(counterpart);
  }

  struct Line {
    std::string text;
    double pause;
  };
  std::vector<Line> lines;
  switch (script) {
    case Script::one:
      lines = {{"Read the conversation", 1.6},
               {"Looked for what " + first + " asked for", 1.8},
               {"Did what you asked", 1.6},
               {"Writing the reply to " + first, 1.4}};
      break;
    case Script::several:
      lines = {{"Read " + std::to_string(conversationIds.size()) + " conversations", 2.0},
               {"Sorted what each one needs", 2.0}};
      break;
    case Script::event:
      lines = {{"Read the event", 1.6},
               {"Looked at your notes with the same people", 1.8},
               {"Writing the brief", 1.2}};
      break;
    case Script::item:
      lines = {{"Opened the item", 1.6}, {"Looked into it", 1.6}};
      break;
  }
  // Each step is shown before its pause, and the work starts only after the last one. The pauses
  // add up to 6.4 seconds for one conversation, 4.0 for several, 4.6 for an event and 3.2 for an
  // item. A stop during them means that none of the work is done.
  for (const auto& line : lines) {
    step(line.text);
    // A stop has already written the hand-off's end.
    if (!options_.sleep(line.pause, stop)) return end();
  }

  try {
    switch (script) {
      case Script::one: {
        // The lower-case copy serves only the prefix test: "RE: Seats" is kept as written, while
        // "Seats" becomes "Re: Seats". The character goes through unsigned char because tolower is
        // undefined for negative values, which bytes of non-ASCII text can be.
        std::string lower = conversation->subject;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        Draft draft(newId(), conversation->id, conversation->accountId, {counterpart}, {},
                    lower.starts_with("re:") ? conversation->subject
                                             : "Re: " + conversation->subject,
                    "Hi " + first +
                        ",\n\nThis is done on my side. Tell me if you need anything else.\n\n" +
                        std::string(signOff),
                    {}, actor, clock);
        workspace_.saveDraft(draft, actor);
        // Measured from the start of the run and rounded to whole seconds: the 6.4 seconds of real
        // pauses read as 6 when the store adds little. A clock that stands still gives 0.
        const auto seconds = std::lround(toSeconds(clock.now()) - toSeconds(started));
        result = "Did what you asked and wrote the reply to " + first +
                 ". Read it, then send it. It took " + std::to_string(seconds) + " seconds.";
        workspace_.annotate(conversation->id, {}, result, std::nullopt, std::nullopt, actor);
        break;
      }
      case Script::several: {
        // Each note counts the other conversations, so with three targets it says "Read with 2
        // others".
        const std::string note = "Read with " + std::to_string(conversationIds.size() - 1) +
                                 " others. Nothing was sent.";
        for (const auto& id : conversationIds)
          workspace_.annotate(id, {}, note, std::nullopt, std::nullopt, actor);
        result = "Read " + std::to_string(conversationIds.size()) +
                 " conversations and left a note on each. Nothing was sent.";
        break;
      }
      case Script::event: {
        // The owner is left out and a guest without a name appears by address. Two guests give
        // "Title with A, B." and none gives "Title, no guests."
        std::vector<std::string> guests;
        for (const auto& a : event->attendees)
          if (!a.isMe) guests.push_back(a.person.name.empty() ? a.person.email : a.person.name);
        std::string brief = event->title;
        if (guests.empty()) {
          brief += ", no guests.";
        } else {
          brief += " with ";
          for (size_t i = 0; i < guests.size(); ++i) brief += (i ? ", " : "") + guests[i];
          brief += ".";
        }
        if (event->meetingNote) {
          // The first line with something on it; a blank summary gives the note's title.
          std::string line;
          // words() already drops empty lines, so the test inside is for lines of nothing but
          // spaces, tabs or carriage returns.
          for (const auto& l : words(event->meetingNote->summary, '\n')) {
            if (l.find_first_not_of(" \t\r") != std::string::npos) {
              line = l;
              break;
            }
          }
          brief += " Last time: " + (line.empty() ? event->meetingNote->title : line);
        }
        workspace_.annotate(event->id, brief, actor);
        result = "Wrote a brief for " + event->title + ".";
        break;
      }
      case Script::item:
        break;
    }
    // The status is tested inside the update, on the record about to be written, because the copy
    // read at the start of the run may be out of date by now.
    store_.update<Handoff>(handoffId, [&](Handoff& h) {
      // A stop that came during the work has ended the hand-off already.
      if (!previewIsLive(h.status)) return;
      for (auto& s : h.steps) s.done = true;
      h.status = HandoffStatus::finished;
      h.endedAt = clock.now();
      h.resultNote = result;
    });
  } catch (const std::exception& e) {
    // What the script stored before the error stays: a draft already saved is not taken back when
    // the note after it fails.
    Log::handoff.error("Preview hand-off failed: %{public}s", std::string(e.what()));
    try {
      store_.update<Handoff>(handoffId, [&](Handoff& h) {
        h.status = HandoffStatus::failed;
        h.endedAt = clock.now();
        h.error = e.what();
        h.resultNote = std::string(kStoppedOnError);
      });
    } catch (...) {
    }
  }
  // Read again because the record may have been removed during the run. The marks go before end(),
  // so whoever waits in waitForRuns() finds them already cleared.
  if (auto now = store_.get<Handoff>(handoffId)) clearMarks(*now);
  end();
}

// Only Claude Code is ready for the routine, although the runner above plays hand-offs for Codex
// too.
AssistantStatus PreviewRoutine::status(AgentClient client) {
  return client == AgentClient::claudeCode ? AssistantStatus::ready : AssistantStatus::missing;
}

void PreviewRoutine::turnOn(AgentClient client, AgentLevel level) {
  store_.updateSettings([&](AppSettings& s) {
    // Starts from the stored routine, so fields not set here keep their values.
    RoutineSettings r = s.routineSettings();
    r.enabled = true;
    r.client = client;
    r.level = level;
    r.offerDismissed = false;
    s.routine = r;
    s.handoff.client = client;
  });
}

void PreviewRoutine::turnOff() {
  store_.updateSettings([&](AppSettings& s) {
    RoutineSettings r = s.routineSettings();
    r.enabled = false;
    s.routine = r;
  });
}

}  // namespace norl
