/*
 * Runs the preview hand-off runner and the preview routine against a real store and checks what
 * they leave there. A test saves conversations or events through a shared bed, starts a run for
 * some targets, waits for it, then reads the hand-off, drafts, notes and briefs back by id. Runs
 * go on apart from the calling thread, so the wait has to come before results are read. The clock
 * is fixed and the pauses are replaceable, which makes texts and durations exact and lets one test
 * hold a run in the middle of a pause. The routine needs no run: its choices are read straight
 * from the settings.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/shell/PreviewServices.h"
#include "app/support/AppFixture.h"
#include "core/models/Account.h"
#include "core/models/AgentRecord.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/workspace/Workspace.h"

namespace norl {
namespace {

// A store, a workspace and a preview runner whose pauses take no time.
class PreviewBed {
 public:
  // The path reaches the store as given; the default keeps the database in memory, so beds share
  // nothing. A test that needs a second program to open the database passes a file instead.
  explicit PreviewBed(std::string path = ":memory:")
      : clock(berlin(2026, 11, 23, 9, 18)),
        queue(clock),
        store(std::move(path), queue),
        workspace(store, registry, clock) {
    // Conversations made by the bed belong to this account. Its address is the one me() carries,
    // and the tests expect replies to leave that person out of the recipients.
    store.save(Account("work", AccountKind::google, "me@work.example", "Work", AccountColor::work,
                       AccountStatus::ok, clock.now()));
  }

  // Each call replaces the runner held before, so a reference from an earlier call is dead
  // afterwards. An empty sleeper selects the one that takes no time.
  PreviewHandoffRunner& runner(PreviewHandoffRunner::Sleeper sleep = {}) {
    PreviewHandoffRunner::Options o;
    o.clock = &clock;
    // A sleeper answers true when the pause ran its course and false when a stop cut it short.
    // This one returns at once but still honours a stop already asked for.
    o.sleep = sleep ? sleep : [](double, std::stop_token stop) { return !stop.stop_requested(); };
    runner_ = std::make_unique<PreviewHandoffRunner>(store, workspace, o);
    return *runner_;
  }

  // Saves the conversation and returns a copy. Runs change the stored one, so a test has to get it
  // from the store again to see a note or a hand-off mark.
  Conversation conversation(const std::string& id, std::string subject,
                            std::vector<Person> people) {
    Conversation c(id, "work", "t-" + id, std::move(subject), std::move(people), "snippet",
                   addSeconds(clock.now(), -3600), true, ConversationState::needsYou,
                   Actor::user(), {}, false, 1, false);
    store.save(c);
    return c;
  }

  // The event starts 3600 seconds after the fixed clock and ends at 5400, so it lasts 30 minutes.
  // The title is the same for every event made here, which is why each brief begins with "Investor
  // call".
  Event event(const std::string& id, std::vector<Attendee> attendees,
              std::optional<MeetingNote> note = std::nullopt) {
    Event e(id, "cal", "p-" + id, "Investor call", addSeconds(clock.now(), 3600),
            addSeconds(clock.now(), 5400), false, std::move(attendees), std::nullopt, false);
    e.meetingNote = std::move(note);
    store.save(e);
    return e;
  }

  // The id must be that of a saved hand-off, since the result is dereferenced unchecked. Each call
  // reads the store afresh, so a value taken before a run ends does not follow it.
  Handoff handoff(const std::string& id) { return *store.get<Handoff>(id); }
  std::vector<std::string> stepTexts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : handoff(id).steps) out.push_back(s.text);
    return out;
  }

  // The order of these members matters: the queue is built on the clock, the store on the queue,
  // and the workspace on the store, registry and clock.
  FixedClock clock;
  ManualMainQueue queue;
  NorlStore store;
  ProviderRegistry registry;
  Workspace workspace;

 private:
  // Declared last and so destroyed first, while the store, workspace and clock it was given still
  // exist.
  std::unique_ptr<PreviewHandoffRunner> runner_;
};

Person priya() { return Person("Priya Raman", "priya@northbeam.vc"); }
Person me() { return Person("Me", "me@work.example"); }

TEST(PreviewHandoffRunnerTest, OneConversationWritesTheReplyAndFinishes) {
  PreviewBed bed;
  bed.conversation("c1", "Data room", {priya(), me()});
  auto& runner = bed.runner();
  const std::string id = runner.start("Add the files", {HandoffTarget::conversation("c1")},
                                      AgentClient::claudeCode);
  runner.waitForRuns();

  const Handoff h = bed.handoff(id);
  EXPECT_EQ(h.status, HandoffStatus::finished);
  EXPECT_EQ(bed.stepTexts(id),
            (std::vector<std::string>{"Read the conversation", "Looked for what Priya asked for",
                                      "Did what you asked", "Writing the reply to Priya"}));
  for (const auto& s : h.steps) EXPECT_TRUE(s.done);
  // The duration is 0 because the fixed clock does not move between start and end.
  EXPECT_EQ(h.resultNote,
            "Did what you asked and wrote the reply to Priya. Read it, then send it. It took 0 "
            "seconds.");
  auto drafts = bed.store.children<Draft>("c1");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].subject, "Re: Data room");
  // Of the two participants only Priya is addressed; the owner is left out.
  ASSERT_EQ(drafts[0].to.size(), 1u);
  EXPECT_EQ(drafts[0].to[0], priya());
  EXPECT_EQ(drafts[0].body,
            "Hi Priya,\n\nThis is done on my side. Tell me if you need anything else.\n\nMK");
  // The finished run leaves its result on the conversation and takes its own mark off, so the
  // conversation is free for another hand-off.
  const Conversation c = *bed.store.get<Conversation>("c1");
  EXPECT_EQ(c.note, h.resultNote);
  EXPECT_FALSE(c.handoffId);
  // The run acted as a hand-off agent made for it.
  auto agent = bed.store.get<AgentRecord>(*h.agentId);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->isHandoff);
  EXPECT_EQ(agent->name, "Claude");
  EXPECT_EQ(agent->level, AgentLevel::draft);
}

// The first name is the name up to its first space, the address when the name is empty, and
// "there" when nobody takes part. "Re: " goes before the subject unless it has such a prefix in
// any case: "Hello" becomes "Re: Hello", while "RE: Invoice" stays as it is.
TEST(PreviewHandoffRunnerTest, FirstNamesAndSubjects) {
  struct Case {
    const char* name;
    std::vector<Person> people;
    std::string subject;
    std::string first;
    std::string draftSubject;
  } cases[] = {
      {"several words", {Person("Ana Lucia Reyes", "ana@x.example"), me()}, "Hello", "Ana",
       "Re: Hello"},
      {"no name gives the address", {Person("", "ops@x.example"), me()}, "RE: Invoice",
       "ops@x.example", "RE: Invoice"},
      {"no participants", {}, "", "there", "Re: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bed for each case, since all of them use the id c1 and the test counts its drafts.
    PreviewBed bed;
    bed.conversation("c1", c.subject, c.people);
    auto& runner = bed.runner();
    const auto id = runner.start("", {HandoffTarget::conversation("c1")}, AgentClient::codex);
    runner.waitForRuns();
    EXPECT_EQ(bed.stepTexts(id)[1], "Looked for what " + c.first + " asked for");
    auto drafts = bed.store.children<Draft>("c1");
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].subject, c.draftSubject);
    EXPECT_TRUE(drafts[0].body.starts_with("Hi " + c.first + ",")) << drafts[0].body;
    EXPECT_EQ(bed.store.get<AgentRecord>(*bed.handoff(id).agentId)->name, "Codex");
    // An empty instruction stays empty.
    EXPECT_EQ(bed.handoff(id).instruction, "");
  }
}

// The targets choose the script: several conversations are sorted, an event alone gets a brief,
// and a today item together with an event is just looked at. The event among the conversations is
// not counted, so three targets still give "Read 2 conversations".
TEST(PreviewHandoffRunnerTest, ScriptsByTargets) {
  PreviewBed bed;
  bed.conversation("c1", "One", {priya(), me()});
  bed.conversation("c2", "Two", {priya(), me()});
  // The brief names the guests and not the owner. The guest without a name appears by address, and
  // one who has not answered yet is listed too.
  bed.event("e1", {{Person("Priya Raman", "priya@northbeam.vc"), InviteResponse::accepted, false},
                   {me(), InviteResponse::accepted, true},
                   {Person("", "cfo@northbeam.vc"), InviteResponse::needsAction, false}});
  // The note begins with blank lines and has two lines of text; the brief quotes the first that is
  // not blank, "Cap table first". The next event's note holds only white space, so its title is
  // quoted instead.
  bed.event("e-alone", {{me(), InviteResponse::accepted, true}},
            MeetingNote{"n1", "Kick-off", bed.clock.now(), "\n\nCap table first\nthen churn", {}});
  bed.event("e-blank", {}, MeetingNote{"n2", "Kick-off notes", bed.clock.now(), " \n", {}});
  auto& runner = bed.runner();

  const auto several = runner.start(
      "", {HandoffTarget::conversation("c1"), HandoffTarget::event("e1"),
           HandoffTarget::conversation("c2")},
      AgentClient::claudeCode);
  const auto event = runner.start("", {HandoffTarget::event("e1")}, AgentClient::claudeCode);
  const auto alone = runner.start("", {HandoffTarget::event("e-alone")}, AgentClient::claudeCode);
  const auto item = runner.start(
      "", {HandoffTarget::todayItem("t1"), HandoffTarget::event("e1")}, AgentClient::claudeCode);
  runner.waitForRuns();

  EXPECT_EQ(bed.stepTexts(several),
            (std::vector<std::string>{"Read 2 conversations", "Sorted what each one needs"}));
  EXPECT_EQ(bed.handoff(several).resultNote,
            "Read 2 conversations and left a note on each. Nothing was sent.");
  // The count leaves out the conversation that carries the note: two were read, so it says 1.
  EXPECT_EQ(bed.store.get<Conversation>("c2")->note, "Read with 1 others. Nothing was sent.");

  EXPECT_EQ(bed.stepTexts(event).front(), "Read the event");
  EXPECT_EQ(bed.handoff(event).resultNote, "Wrote a brief for Investor call.");
  EXPECT_EQ(bed.store.get<Event>("e1")->brief, "Investor call with Priya Raman, cfo@northbeam.vc.");
  EXPECT_EQ(bed.store.get<Event>("e-alone")->brief,
            "Investor call, no guests. Last time: Cap table first");

  EXPECT_EQ(bed.stepTexts(item), (std::vector<std::string>{"Opened the item", "Looked into it"}));
  EXPECT_EQ(bed.handoff(item).resultNote, "Looked at it. Nothing was sent.");
  EXPECT_EQ(bed.handoff(item).status, HandoffStatus::finished);

  // The runner takes new work after a wait has ended.
  const auto blank = runner.start("", {HandoffTarget::event("e-blank")}, AgentClient::claudeCode);
  runner.waitForRuns();
  EXPECT_EQ(bed.store.get<Event>("e-blank")->brief, "Investor call, no guests. Last time: Kick-off notes");
  EXPECT_EQ(bed.handoff(blank).status, HandoffStatus::finished);
}

// Starting on an unknown conversation does not throw; the run itself fails. The step under way at
// that moment stays not done, which shows where it stopped.
TEST(PreviewHandoffRunnerTest, MissingConversationEndsFailed) {
  PreviewBed bed;
  auto& runner = bed.runner();
  const auto id = runner.start("", {HandoffTarget::conversation("gone")}, AgentClient::claudeCode);
  runner.waitForRuns();
  const Handoff h = bed.handoff(id);
  EXPECT_EQ(h.status, HandoffStatus::failed);
  EXPECT_EQ(h.resultNote, "Stopped on an error. Nothing was sent.");
  EXPECT_TRUE(h.error);
  EXPECT_EQ(bed.stepTexts(id).front(), "Read 1 conversations");
  EXPECT_FALSE(h.steps.back().done);
}

TEST(PreviewHandoffRunnerTest, StopDuringAPauseEndsStoppedWithNoWork) {
  PreviewBed bed;
  bed.conversation("c1", "Data room", {priya(), me()});
  // The sleeper refers to these locals, which are destroyed before the bed and its runner, so the
  // run must be over before the test returns. The wait after the stop sees to that.
  std::mutex m;
  std::condition_variable cv;
  bool paused = false;
  auto& runner = bed.runner([&](double, std::stop_token stop) {
    {
      std::lock_guard g(m);
      paused = true;
    }
    cv.notify_all();
    std::mutex wait;
    std::condition_variable_any any;
    std::unique_lock lock(wait);
    // The condition is never true and nobody notifies, so only the stop token ends this wait, at
    // once if the stop came first. That holds the run inside its first pause.
    any.wait(lock, stop, [] { return false; });
    return false;
  });
  const auto id = runner.start("", {HandoffTarget::conversation("c1")}, AgentClient::claudeCode);
  // The mark is already there when start returns, and the held run cannot have removed it yet.
  EXPECT_EQ(bed.store.get<Conversation>("c1")->handoffId, id);
  {
    // Makes sure the stop arrives during the pause and not before it. The flag covers a run that
    // paused before this wait began.
    std::unique_lock g(m);
    cv.wait(g, [&] { return paused; });
  }
  runner.stop(id);
  runner.waitForRuns();
  const Handoff h = bed.handoff(id);
  EXPECT_EQ(h.status, HandoffStatus::stopped);
  EXPECT_EQ(h.resultNote, "Stopped. Nothing was sent.");
  EXPECT_EQ(h.steps.size(), 1u);
  EXPECT_FALSE(h.steps.back().done);
  EXPECT_FALSE(bed.store.get<Conversation>("c1")->handoffId);
  EXPECT_TRUE(bed.store.children<Draft>("c1").empty());
  // A second stop changes nothing.
  runner.stop(id);
  EXPECT_EQ(bed.handoff(id).endedAt, h.endedAt);
}

// A record is reused only if it was made for hand-offs and has the level now wanted. The owner's
// agent shares the name "Claude" but is passed over, and changing the level from draft to read
// makes another record. With the owner's that gives three.
TEST(PreviewHandoffRunnerTest, AgentRecordsAreReusedOnlyWhenMadeForHandOffs) {
  PreviewBed bed;
  // The owner's own agent named Claude keeps its runs to itself.
  AgentRecord owners("owner-claude", "Claude", AgentClient::claudeDesktop, AgentLevel::draft,
                     std::string(64, 'a'), false, bed.clock);
  bed.store.save(owners);
  bed.store.updateSettings([](AppSettings& s) { s.handoff.level = AgentLevel::send; });
  auto& runner = bed.runner();
  const AgentRecord first = runner.agentFor(AgentClient::claudeCode);
  EXPECT_NE(first.id, owners.id);
  EXPECT_EQ(first.level, AgentLevel::draft);  // never send
  EXPECT_EQ(first.tokenHash, "preview");
  EXPECT_EQ(runner.agentFor(AgentClient::claudeCode).id, first.id);
  bed.store.updateSettings([](AppSettings& s) { s.handoff.level = AgentLevel::read; });
  const AgentRecord reader = runner.agentFor(AgentClient::claudeCode);
  EXPECT_NE(reader.id, first.id);
  EXPECT_EQ(reader.level, AgentLevel::read);
  EXPECT_EQ(bed.store.all<AgentRecord>().size(), 3u);
}

// A mark that cannot be written leaves no hand-off running for ever: it ends failed.
TEST(PreviewHandoffRunnerTest, UnwritableMarkEndsTheHandoffFailed) {
  // The database has to be a file, because the sqlite3 command below opens it from another
  // process.
  QTemporaryDir dir;
  const std::string path = dir.filePath(QStringLiteral("norl.sqlite")).toStdString();
  PreviewBed bed(path);
  bed.conversation("c1", "Data room", {priya(), me()});
  // The triggers refuse changes to conversations only, so the hand-off's own record can still be
  // written and then marked failed. They come after the conversation is saved, and the
  // command-line sqlite3 has to be installed.
  const std::string sql =
      "sqlite3 '" + path +
      "' \"CREATE TRIGGER frozen BEFORE UPDATE ON docs WHEN OLD.kind='conversation' BEGIN "
      "SELECT RAISE(ABORT,'frozen'); END; CREATE TRIGGER frozen_del BEFORE DELETE ON docs WHEN "
      "OLD.kind='conversation' BEGIN SELECT RAISE(ABORT,'frozen'); END;\"";
  ASSERT_EQ(std::system(sql.c_str()), 0);
  auto& runner = bed.runner();
  // The mark is written within start, so the error reaches the caller and no id comes back. The
  // hand-off is therefore found by listing them all.
  EXPECT_ANY_THROW(runner.start("", {HandoffTarget::conversation("c1")}, AgentClient::claudeCode));
  auto all = bed.store.all<Handoff>();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, HandoffStatus::failed);
  EXPECT_EQ(all[0].resultNote, "Stopped on an error. Nothing was sent.");
  EXPECT_TRUE(all[0].endedAt);
}

TEST(PreviewHandoffRunnerTest, AvailabilityAndServers) {
  PreviewBed bed;
  auto& runner = bed.runner();
  EXPECT_EQ(runner.availability(AgentClient::claudeCode),
            (HandoffRunning::Availability{true, "preview"}));
  EXPECT_EQ(runner.availability(AgentClient::codex), (HandoffRunning::Availability{true, "preview"}));
  EXPECT_EQ(runner.availability(AgentClient::claudeDesktop), HandoffRunning::Availability{});
  EXPECT_EQ(runner.availability(AgentClient::other), HandoffRunning::Availability{});
  EXPECT_TRUE(runner.discoverServers(AgentClient::claudeCode).empty());
}

TEST(PreviewRoutineTest, RecordsTheOwnersChoices) {
  PreviewBed bed;
  // Sets two values that turning on treats differently: the dismissed offer is cleared, while the
  // 5 return days are kept.
  bed.store.updateSettings([](AppSettings& s) {
    RoutineSettings r;
    r.offerDismissed = true;
    r.returnDays = 5;
    s.routine = r;
  });
  PreviewRoutine routine(bed.store);
  EXPECT_EQ(routine.status(AgentClient::claudeCode), AssistantStatus::ready);
  EXPECT_EQ(routine.status(AgentClient::codex), AssistantStatus::missing);
  routine.turnOn(AgentClient::codex, AgentLevel::draft);
  auto s = bed.store.settings();
  EXPECT_TRUE(s.routineSettings().enabled);
  EXPECT_EQ(s.routineSettings().client, AgentClient::codex);
  EXPECT_FALSE(s.routineSettings().offerDismissed);
  EXPECT_EQ(s.routineSettings().returnDays, 5);
  // Turning the routine on also makes its client the one for hand-offs. The status of codex stays
  // missing all the same, as it does not follow the settings.
  EXPECT_EQ(s.handoff.client, AgentClient::codex);
  EXPECT_EQ(routine.status(AgentClient::codex), AssistantStatus::missing);

  // The routine settings exist by now, so they can be reached directly. Turning off must leave a
  // dismissed offer dismissed, unlike turning on.
  bed.store.updateSettings([](AppSettings& st) { st.routine->offerDismissed = true; });
  routine.turnOff();
  s = bed.store.settings();
  EXPECT_FALSE(s.routineSettings().enabled);
  EXPECT_TRUE(s.routineSettings().offerDismissed);
  EXPECT_FALSE(routine.isRunning());
}

}  // namespace
}  // namespace norl
