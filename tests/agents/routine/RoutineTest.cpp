#include "agents/routine/Routine.h"

#include <unicode/calendar.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agents/runs/CLILocator.h"
#include "agents/runs/support/StandIns.h"
#include "agents/support/ToolBed.h"
#include "core/util/Log.h"

namespace fs = std::filesystem;

namespace norl {
namespace {

// Answers each prompt through the next scripted reply; by default every row becomes fyi.
class ScriptedProgram final : public SortProgram {
 public:
  using Reply = std::function<std::string(const std::string& prompt, size_t rows)>;

  // Learns the number of rows from the prompt itself: its last line is the JSON list of rows, so
  // the text after the final line break is parsed and counted. A prompt that ended in anything
  // else would throw here.
  std::string ask(const std::string& prompt, AgentClient,
                  const std::optional<std::string>&) override {
    Reply reply;
    {
      // The lock covers only the two lists and is released before the reply runs, so a slow reply
      // does not block asked(), and a reply may call it without locking the mutex twice.
      std::lock_guard lock(mutex);
      prompts.push_back(prompt);
      if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
      }
    }
    const auto rows = nlohmann::json::parse(prompt.substr(prompt.rfind('\n') + 1));
    if (reply) return reply(prompt, rows.size());
    return allFyi(rows.size());
  }
  std::shared_ptr<ChildProcess> startSignIn(AgentClient) override { return nullptr; }

  // Gives a complete answer with the numbers 1 to rows, the comma going before each row but the
  // first. Replies with side effects use it to end with a valid answer.
  static std::string allFyi(size_t rows) {
    std::string out = "[";
    for (size_t i = 1; i <= rows; ++i)
      out += (i > 1 ? "," : "") + std::string(R"({"n":)") + std::to_string(i) +
             R"(,"state":"fyi","reason":"A newsletter","kind":"Newsletter"})";
    return out + "]";
  }
  size_t asked() {
    std::lock_guard lock(mutex);
    return prompts.size();
  }

  std::mutex mutex;
  std::deque<Reply> replies;
  std::vector<std::string> prompts;
};

// Keeps one list of ids per call and returns d1, d2 and so on. It never stores a draft and reports
// none running, so it is the routine's own draftTriedAt mark that must keep a conversation from
// being handed over twice.
class RecordingDrafting final : public RoutineDrafting {
 public:
  std::string startRoutineDrafts(const std::vector<std::string>& ids, AgentClient) override {
    std::lock_guard lock(mutex);
    started.push_back(ids);
    return "d" + std::to_string(started.size());
  }
  bool routineDraftsRunning() override { return false; }
  std::mutex mutex;
  std::vector<std::vector<std::string>> started;
};

// Gives each test an enabled routine at the draft level, one account and a signed-in claude
// command under a temporary home. Tests that need other options build a further routine on the
// same store.
class RoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeShell(home.path() / "shell", "", "/usr/bin:/bin", home.path() / "shell.log");
    test::installStandIn(home.path() / ".local/bin/claude", "claude");
    ::setenv("STANDIN_LOG", (home.path() / "calls.log").c_str(), 1);
    ::unsetenv("STANDIN_STATUS");
    tools.addAccount("a1", "me@example.com", "Work");
    enable(true);
    Routine::Options options;
    options.clock = &tools.bed.clock;
    routine = Routine::make(*tools.workspace, program, &locator, drafting, options);
  }
  void TearDown() override {
    // Work started in the background (a status probe, a queued pass) keeps the routine alive while
    // it runs, and it reads this fixture's store and locator: let it finish before they go.
    std::weak_ptr<Routine> weak = routine;
    routine.reset();
    EXPECT_TRUE(test::eventually([&] { return weak.expired(); }));
  }

  // Stores a fresh RoutineSettings rather than editing the present one, so its other fields go
  // back to their defaults.
  void enable(bool on, AgentLevel level = AgentLevel::draft) {
    store.updateSettings([&](AppSettings& s) {
      RoutineSettings r;
      r.enabled = on;
      r.level = level;
      s.routine = r;
    });
  }
  // n conversations of the rules, the newest secondsAgo old, each older one a second older.
  void addConversations(const std::string& prefix, int n, double secondsAgo) {
    // Index 0 is the newest: with 9 and 591, c0 is 591 seconds old and c8 is 599. The tests tell
    // from the index which conversations a batch took.
    for (int i = 0; i < n; ++i)
      tools.addConversation(prefix + std::to_string(i), ConversationState::needsYou,
                            secondsAgo + i);
  }
  size_t unsorted() { return store.unsortedConversations().size(); }
  // Counts the logged calls whose argument list ends in status, which is why the closing bracket
  // is part of the searched text.
  size_t statusProbes() {
    size_t n = 0;
    std::istringstream in(test::readText(home.path() / "calls.log"));
    for (std::string line; std::getline(in, line);)
      n += line.find("\"status\"]") != std::string::npos;
    return n;
  }
  using K = Routine::StepKind;

  // The order of the members matters: store and clock refer into tools, and locator reads home
  // while it is built, so tools and home have to come first.
  test::ToolBed tools;
  NorlStore& store = tools.store;
  FixedClock& clock = tools.bed.clock;
  test::TempHome home;
  CLILocator locator{home.path(), (home.path() / "shell").string()};
  std::shared_ptr<ScriptedProgram> program = std::make_shared<ScriptedProgram>();
  std::shared_ptr<RecordingDrafting> drafting = std::make_shared<RecordingDrafting>();
  std::shared_ptr<Routine> routine;
};

// Twelve waiting conversations would be enough for a pass, but being off comes first: the saved
// pause stays as it is, and neither the program nor its status is asked.
TEST_F(RoutineTest, OffTouchesNothing) {
  enable(false);
  RoutineState paused;
  paused.pause = RoutinePause::failed;
  store.save(paused);
  addConversations("c", 12, 10);
  EXPECT_EQ(routine->runOnce(true).kind, K::off);
  EXPECT_EQ(routine->loadState(), paused);
  EXPECT_EQ(program->asked(), 0u);
  EXPECT_EQ(routine->status(AgentClient::claudeCode), AssistantStatus::unknown);
}

TEST_F(RoutineTest, SortsWhenEnoughWaitOrTheOldestHasWaitedLongEnough) {
  // Nine are one short of the ten that start a pass at once, so age decides: one more second makes
  // the oldest 600 seconds old, and the pass runs.
  addConversations("c", 9, 591);  // the oldest 599 s old
  EXPECT_EQ(routine->runOnce(false).kind, K::idle);
  clock.advance(1);
  EXPECT_EQ(routine->runOnce(false), (Routine::Step{K::sorted, std::nullopt, 9}));
  EXPECT_EQ(unsorted(), 0u);
  EXPECT_EQ(store.get<Conversation>("c0")->state, ConversationState::fyi);
  EXPECT_EQ(routine->loadState().lastRunAt, clock.now());

  // Ten are enough even though the oldest has waited only 10 seconds. Afterwards the step is
  // nothingToSort; idle is the step when some wait but too few.
  addConversations("d", 10, 1);
  EXPECT_EQ(routine->runOnce(false).count, 10);
  EXPECT_EQ(routine->runOnce(false).kind, K::nothingToSort);
}

TEST_F(RoutineTest, AKickGoesOnWhileRunsSortAndATimerRunSortsOneBatch) {
  // A batch takes the 25 newest, c0 to c24. The five left are fewer than ten and at most 39
  // seconds old, so the next timer run is idle.
  addConversations("c", 30, 10);
  EXPECT_EQ(routine->runOnce(false).count, 25);
  EXPECT_TRUE(store.get<Conversation>("c0")->sortedAt);
  EXPECT_EQ(unsorted(), 5u);  // the five oldest
  EXPECT_TRUE(store.get<Conversation>("c29")->sortedAt == std::nullopt);
  EXPECT_EQ(routine->runOnce(false).kind, K::idle);

  addConversations("d", 30, 5);
  routine->kick(false);
  EXPECT_TRUE(test::eventually([&] { return unsorted() == 0; }));
  EXPECT_EQ(program->asked(), 3u);  // one batch before, then 25 and the last 10 after the kick
}

TEST_F(RoutineTest, AFullHourlyCapHoldsTheWholeBatch) {
  // The cap is one below the batch. The routine does not sort 24 and leave one; it holds all 25
  // before asking, so no prompt is sent for answers that could not be applied.
  store.updateSettings([](AppSettings& s) { s.rules.changeCapPerHour = 24; });
  addConversations("c", 25, 10);
  LogCapture logs;
  EXPECT_EQ(routine->runOnce(false).kind, K::capped);
  EXPECT_EQ(routine->runOnce(false).kind, K::capped);
  const std::string line =
      "The routine reached 24 changes this hour: 25 conversations wait for the next hour";
  // Two capped runs within the hour log the line once. After 3601 seconds a new hour has begun,
  // and the same batch logs it a second time.
  const auto first = logs.messages("handoff");
  EXPECT_EQ(std::count(first.begin(), first.end(), line), 1);
  clock.advance(3601);
  EXPECT_EQ(routine->runOnce(false).kind, K::capped);
  const auto messages = logs.messages("handoff");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 2);
  EXPECT_EQ(program->asked(), 0u);
}

TEST_F(RoutineTest, FailedRunsWaitLongerEachTimeAndTheFourthPauses) {
  addConversations("c", 10, 10);
  // Exactly four failures are queued, so the fifth question, the one after resume, gets the
  // default answer and succeeds.
  for (int i = 0; i < 4; ++i)
    program->replies.push_back(
        [](const std::string&, size_t) -> std::string { throw SortFailure::failed("boom"); });
  // Each round fails once and then moves the clock by exactly the wait, which is enough to end it.
  // The delayed run in between asks nothing, so it uses up no scripted failure; even runOnce(true)
  // does not shorten the wait.
  for (double delay : {300.0, 900.0, 3600.0}) {
    EXPECT_EQ(routine->runOnce(true).kind, K::retryScheduled);
    const RoutineState s = routine->loadState();
    EXPECT_EQ(s.lastError, "boom");
    EXPECT_EQ(s.resumeAt, addSeconds(clock.now(), delay));
    EXPECT_EQ(routine->runOnce(true).kind, K::delayed);
    clock.advance(delay);
  }
  // The fourth failure replaces the wait with a pause that has no end time. Neither runOnce(true)
  // nor a new status check lifts it; resume does, and it sets the failure count back to 0.
  EXPECT_EQ(routine->runOnce(false), (Routine::Step{K::paused, RoutinePause::failed, 0}));
  RoutineState s = routine->loadState();
  EXPECT_EQ(s.failures, 4);
  EXPECT_EQ(s.resumeAt, std::nullopt);
  EXPECT_EQ(s.lastError, "Sorting with Claude failed 4 times in a row: boom");
  EXPECT_EQ(routine->runOnce(true).kind, K::paused);
  routine->refreshStatusNow();
  EXPECT_EQ(routine->loadState().pause, RoutinePause::failed);

  routine->resume();
  EXPECT_TRUE(test::eventually([&] { return unsorted() == 0; }));
  s = routine->loadState();
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.lastError, std::nullopt);
}

// The wall clock set back an hour during the wait after a failed run: the next try comes when the
// wait has passed, not an hour later, and resumeAt stays as it was stored.
TEST_F(RoutineTest, AClockSetBackDoesNotStretchTheRetryWait) {
  ManualMonotonicClock steady;
  Routine::Options options;
  options.clock = &clock;
  options.steady = &steady;
  routine = Routine::make(*tools.workspace, program, &locator, drafting, options);
  // Lets time pass as it really would, with both clocks moving together, and then runs a pass.
  const auto pass = [&](double seconds) {
    clock.advance(seconds);
    steady.advance(seconds);
    return routine->runOnce(true).kind;
  };
  addConversations("c", 10, 10);
  program->replies.push_back(
      [](const std::string&, size_t) -> std::string { throw SortFailure::failed("boom"); });
  EXPECT_EQ(routine->runOnce(true).kind, K::retryScheduled);
  const auto resumeAt = routine->loadState().resumeAt;
  // Only the wall clock goes back. The steady clock adds up 100 + 199 = 299 seconds, one short of
  // the 300 second wait, and the last pass completes it. The wall clock is then still 3600 seconds
  // before resumeAt, so elapsed time must be what ends the wait.
  clock.advance(-3600);
  EXPECT_EQ(pass(100), K::delayed);
  EXPECT_EQ(pass(199), K::delayed);
  EXPECT_EQ(routine->loadState().resumeAt, resumeAt);
  EXPECT_EQ(pass(1), K::sorted);
}

// A drafting service whose every call fails as a store that cannot be read would.
class FailingDrafting final : public RoutineDrafting {
 public:
  std::string startRoutineDrafts(const std::vector<std::string>&, AgentClient) override {
    return {};
  }
  bool routineDraftsRunning() override {
    // Counted before the throw, so each pass that gets this far shows up. The timer counts in the
    // background while the test reads, hence the atomic.
    ++calls;
    throw std::runtime_error("database disk image is malformed");
  }
  std::atomic<int> calls{0};
};

// An error inside a pass is logged and counted as a failed run; the timer goes on, and the
// program with it.
TEST_F(RoutineTest, AnErrorInsideAPassNeverEndsTheProgramNorTheSchedule) {
  auto failing = std::make_shared<FailingDrafting>();
  Routine::Options options;
  options.clock = &clock;
  // These values keep the timer's passes close together, so four of them fit into the time that
  // eventually polls. No conversations are added, so the error comes from the question about
  // running drafts, not from sorting.
  options.firstWake = 0;
  options.period = 0.01;
  auto timed = Routine::make(*tools.workspace, program, nullptr, failing, options);
  LogCapture logs;
  timed->start();
  // Four failed passes in a row pause the routine, each scheduled after the one before.
  EXPECT_TRUE(test::eventually([&] {
    clock.advance(4000);  // past any retry delay, so the next pass tries again
    return timed->loadState().pause == RoutinePause::failed;
  }));
  // Exactly four, because passes after the pause stop before they ask about drafts.
  EXPECT_EQ(failing->calls, 4);
  const RoutineState s = timed->loadState();
  EXPECT_EQ(s.failures, 4);
  // The text is built in layers: the exception's own words, then the prefix "Norl could not sort",
  // which a SortFailure such as boom does not get, then the number of failures.
  EXPECT_EQ(s.lastError,
            "Sorting with Claude failed 4 times in a row: Norl could not sort: database disk "
            "image is malformed");
  EXPECT_TRUE(logs.contains(
      "A pass of the routine failed: Norl could not sort: database disk image is malformed"));
  timed->shutdown();
}

// Without a calendar the batch is still sorted, the timed note left out.
TEST_F(RoutineTest, APassWithoutACalendarSortsWithoutTimedNotes) {
  Routine::Options options;
  options.clock = &clock;
  // Each scripted row below carries a time, so the pass does reach the point where it would need
  // the calendar this factory fails to give.
  options.calendar = [] { return std::unique_ptr<icu::Calendar>(); };
  auto bare = Routine::make(*tools.workspace, program, &locator, drafting, options);
  addConversations("c", 10, 10);
  program->replies.push_back([](const std::string&, size_t rows) {
    std::string out = "[";
    for (size_t i = 1; i <= rows; ++i)
      out += (i > 1 ? "," : "") + std::string(R"({"n":)") + std::to_string(i) +
             R"(,"state":"fyi","reason":"Delivery","at":{"title":"Parcel","start":"14:00"}})";
    return out + "]";
  });
  EXPECT_EQ(bare->runOnce(false).count, 10);
  EXPECT_EQ(store.get<Conversation>("c0")->state, ConversationState::fyi);
}

TEST_F(RoutineTest, ThePlansLimitPausesUntilTheNextFullHour) {
  // The bed's kNow is 10:00 in Amsterdam. At 14:20 the next full hour is 15:00, which is kNow plus
  // 5 hours, the resumeAt expected below.
  clock.set(dateFromSeconds(test::ToolBed::kNow + 4 * 3600 + 20 * 60));  // 14:20 in Amsterdam
  addConversations("c", 10, 10);
  program->replies.push_back([](const std::string&, size_t) -> std::string {
    throw SortFailure::limit("You've hit your limit");
  });
  EXPECT_EQ(routine->runOnce(false), (Routine::Step{K::paused, RoutinePause::limit, 0}));
  const RoutineState s = routine->loadState();
  EXPECT_EQ(s.resumeAt, dateFromSeconds(test::ToolBed::kNow + 5 * 3600));
  EXPECT_EQ(s.lastError, "Claude reached the plan's limit: You've hit your limit");
  // Reaching the limit is not counted as a failed run, so it brings the pause after four failures
  // no closer.
  EXPECT_EQ(s.failures, 0);
  // One second before the hour even runOnce(true) stays paused; at the hour itself an ordinary run
  // lifts the pause and sorts.
  clock.set(dateFromSeconds(test::ToolBed::kNow + 5 * 3600 - 1));
  EXPECT_EQ(routine->runOnce(true).kind, K::paused);
  clock.advance(1);
  EXPECT_EQ(routine->runOnce(false).count, 10);
  EXPECT_EQ(routine->loadState().pause, std::nullopt);
}

TEST_F(RoutineTest, ASignedOutProgramIsProbedAgainWhenTheOwnerLooks) {
  ::setenv("STANDIN_STATUS", R"({"loggedIn": false})", 1);
  addConversations("c", 10, 10);
  // The sign-in is checked before a prompt is sent, which is why the program has been asked only
  // once by the end of the test.
  EXPECT_EQ(routine->runOnce(false), (Routine::Step{K::paused, RoutinePause::signedOut, 0}));
  EXPECT_EQ(routine->loadState().lastError, "Claude is signed out");
  EXPECT_EQ(routine->status(AgentClient::claudeCode), AssistantStatus::signedOut);
  ::setenv("STANDIN_STATUS", R"({"loggedIn": true})", 1);
  const size_t probes = statusProbes();
  EXPECT_EQ(routine->runOnce(false).kind, K::paused);  // waits for its time
  EXPECT_EQ(statusProbes(), probes);
  EXPECT_EQ(routine->runOnce(true).count, 10);
  EXPECT_EQ(routine->loadState().lastError, std::nullopt);
  EXPECT_EQ(program->asked(), 1u);
}

TEST_F(RoutineTest, TurningOnSetsUpABacklogOfTheNewest150) {
  // The ages run from 100 to 299 seconds, so the newest 150 are c0 to c149, and since becomes the
  // time of c149's last message.
  addConversations("c", 200, 100);
  routine->turnOn(AgentClient::claudeCode, AgentLevel::read);
  const RoutineState s = routine->loadState();
  EXPECT_EQ(s.backlogTotal, 150);
  EXPECT_EQ(s.since, store.get<Conversation>("c149")->lastMessageAt);
  EXPECT_TRUE(store.settings().routineSettings().enabled);
  // backlogTotal is cleared once the backlog is through, so it is the signal to wait for. 150
  // conversations in batches of 25 make the 6 questions below. The 50 older ones would be enough
  // for another pass, but they lie before since and stay unsorted.
  EXPECT_TRUE(test::eventually([&] { return !routine->loadState().backlogTotal; }));
  EXPECT_TRUE(store.get<Conversation>("c149")->sortedAt);
  EXPECT_FALSE(store.get<Conversation>("c150")->sortedAt);
  EXPECT_EQ(program->asked(), 6u);

  routine->turnOff();
  EXPECT_EQ(routine->runOnce(true).kind, K::off);
}

TEST_F(RoutineTest, ABatchThatChangedMeanwhileEndsIdle) {
  addConversations("c", 10, 10);
  // Changes each conversation of the batch while the program is still answering, as new mail
  // would. The answers then belong to an earlier form of the conversations, so none is applied,
  // yet the run still counts for lastRunAt.
  program->replies.push_back([&](const std::string&, size_t rows) {
    for (int i = 0; i < 10; ++i)
      store.update<Conversation>("c" + std::to_string(i),
                                 [](Conversation& c) { c.messageCount += 1; });
    return ScriptedProgram::allFyi(rows);
  });
  EXPECT_EQ(routine->runOnce(false).kind, K::idle);
  EXPECT_EQ(routine->loadState().lastRunAt, clock.now());
}

TEST_F(RoutineTest, ConversationsSortedIntoTheOwnersTurnGetDrafts) {
  enable(true, AgentLevel::read);
  addConversations("c", 10, 10);
  program->replies.push_back([](const std::string&, size_t rows) {
    std::string out = "[";
    for (size_t i = 1; i <= rows; ++i)
      out += (i > 1 ? "," : "") + std::string(R"({"n":)") + std::to_string(i) +
             R"(,"state":"needs_you","reason":"Asked you"})";
    return out + "]";
  });
  EXPECT_EQ(routine->runOnce(false).count, 10);
  EXPECT_TRUE(drafting->started.empty());  // a reading routine never drafts

  // Drafts are started even by a pass with nothing to sort, five at a time and newest first. Each
  // conversation handed over gets draftTriedAt, so the second pass moves on to c5 to c9 and the
  // third finds none.
  enable(true, AgentLevel::draft);
  EXPECT_EQ(routine->runOnce(false).kind, K::nothingToSort);
  ASSERT_EQ(drafting->started.size(), 1u);
  EXPECT_EQ(drafting->started[0], (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
  EXPECT_TRUE(store.get<Conversation>("c0")->draftTriedAt);
  EXPECT_EQ(routine->runOnce(false).kind, K::nothingToSort);
  ASSERT_EQ(drafting->started.size(), 2u);
  EXPECT_EQ(drafting->started[1], (std::vector<std::string>{"c5", "c6", "c7", "c8", "c9"}));
  EXPECT_EQ(routine->runOnce(false).kind, K::nothingToSort);
  EXPECT_EQ(drafting->started.size(), 2u);
}

// The store picks candidates with its own queries before toSort and toDraft apply their rules, and
// a conversation a query misses would never be sorted or drafted. The test saves 11 variants for
// each of 3 actors, 33 per state, and expects the same picks from the narrowed lists as from all
// conversations.
TEST_F(RoutineTest, TheStoreIndexesHoldWhatSortingAndDraftingWouldPick) {
  const Date now = clock.now();
  int n = 0;
  auto add = [&](auto change) {
    // Each conversation is a second older than the one before, so no two share a time and the
    // order of the compared lists is settled.
    Conversation c =
        tools.addConversation("x" + std::to_string(n), ConversationState::needsYou, 100 + n);
    ++n;
    change(c);
    store.save(c);
  };
  const Actor routineActor = Actor::routine(AgentClient::claudeCode);
  for (ConversationState state : kAllConversationStates) {
    for (const Actor& by : {Actor::user(), Actor::rule("Norl"), routineActor}) {
      add([&](Conversation& c) { c.state = state, c.stateSetBy = by; });
      add([&](Conversation& c) { c.state = state, c.stateSetBy = by, c.lastFromMe = true; });
      add([&](Conversation& c) { c.state = state, c.stateSetBy = by, c.archived = true; });
      add([&](Conversation& c) { c.state = state, c.stateSetBy = by, c.trashed = true; });
      add([&](Conversation& c) { c.state = state, c.stateSetBy = by, c.sortRule = "senderAside"; });
      add([&](Conversation& c) { c.state = state, c.stateSetBy = by, c.sortRule = "newsletter"; });
      // Here the marks sit exactly on the last message, which counts as sorted. The next variant
      // puts them one second earlier, so the message is newer and the conversation is open again.
      add([&](Conversation& c) {
        c.state = state, c.stateSetBy = by, c.sortedAt = c.lastMessageAt;
        c.draftTriedAt = c.lastMessageAt;
      });
      add([&](Conversation& c) {
        c.state = state, c.stateSetBy = by, c.sortedAt = addSeconds(c.lastMessageAt, -1);
        c.draftTriedAt = addSeconds(c.lastMessageAt, -1);
      });
      // The draft was tried 20 seconds ago, before the return 10 seconds ago; in the next variant
      // it was tried 5 seconds ago, after the return.
      add([&](Conversation& c) {
        c.state = state, c.stateSetBy = by, c.cameBackAt = addSeconds(now, -10);
        c.draftTriedAt = addSeconds(now, -20);
      });
      add([&](Conversation& c) {
        c.state = state, c.stateSetBy = by, c.cameBackAt = addSeconds(now, -10);
        c.draftTriedAt = addSeconds(now, -5);
      });
      add([&](Conversation& c) { c.state = state, c.stateSetBy = by, c.handoffId = "h"; });
    }
  }
  auto ids = [](const std::vector<Conversation>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.id);
    return out;
  };
  const auto all = store.all<Conversation>(true);
  const auto sortable = RoutineSorting::toSort(all, std::nullopt, now);
  // The store may return more than the rules accept, so its list goes through the same function
  // and only the final picks are compared, order included.
  EXPECT_EQ(ids(RoutineSorting::toSort(store.unsortedConversations(), std::nullopt, now)),
            ids(sortable));
  // The fixed totals catch both sides being wrong in the same way, such as two empty lists. A new
  // variant or a changed rule means counting again.
  EXPECT_EQ(sortable.size(), 48u);
  auto noDraft = [](const std::string&) { return false; };
  const auto draftable = RoutineSorting::toDraft(all, noDraft, now);
  EXPECT_EQ(ids(RoutineSorting::toDraft(store.draftableConversations(), noDraft, now)),
            ids(draftable));
  EXPECT_EQ(draftable.size(), 7u);
}

}  // namespace
}  // namespace norl
