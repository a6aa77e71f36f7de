/*
 * These tests cover the ground the workspace's other operations stand on: its errors, the account
 * lists, the check an agent must pass before it acts, activity entries and clock times. Most of
 * them seed past activity, call checkAgent with the amount about to be added, and expect it to
 * pass or to throw. A refusal over the cap also pauses the agent in the store, so it changes the
 * result of later checks in the same test. The check itself records nothing; the entries come from
 * the harness, from recordActivity or from a real update.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "core/support/WorkspaceHarness.h"

namespace norl {
namespace {

using testing::WorkspaceHarness;

TEST(WorkspaceErrorTest, MessagesCarryTheirPrefixAndEqualityComparesCaseAndDetail) {
  EXPECT_STREQ(WorkspaceError::notFound("conversation c1").what(), "Not found: conversation c1");
  EXPECT_STREQ(WorkspaceError::notAllowed("unknown agent").what(), "Not allowed: unknown agent");
  EXPECT_STREQ(WorkspaceError::paused("x").what(), "Paused: x");
  EXPECT_STREQ(WorkspaceError::invalid("y").what(), "Invalid: y");
  // Equality needs both parts to match, so the same detail under another case differs, and so does
  // another detail under the same case.
  EXPECT_EQ(WorkspaceError::paused("x"), WorkspaceError::paused("x"));
  EXPECT_FALSE(WorkspaceError::paused("x") == WorkspaceError::invalid("x"));
  EXPECT_FALSE(WorkspaceError::paused("x") == WorkspaceError::paused("y"));
}

TEST(WorkspaceFrameTest, AccountsOldestFirstAndMyEmailsSkipEmptyAddresses) {
  WorkspaceHarness h;
  EXPECT_TRUE(h.workspace->myEmails().empty());
  h.addAccount("acc", "Me@Example.com");
  // The account without an address still counts in accounts(), and only myEmails() leaves it out.
  h.addAccount("blank", "");
  h.addAccount("other", "me@other.org", AccountKind::icloud);
  EXPECT_EQ(h.workspace->myEmails(), (std::set<std::string>{"me@example.com", "me@other.org"}));
  const auto accounts = h.workspace->accounts();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].id, "acc");
  EXPECT_EQ(accounts[2].id, "other");
  EXPECT_EQ(h.workspace->account("blank")->email, "");
  EXPECT_FALSE(h.workspace->account("nope"));
}

TEST(CheckAgentTest, OwnerAndRulesPassWhateverTheCaps) {
  WorkspaceHarness h;
  // With caps of 0 an agent could not add even one change, so these calls pass only because the
  // caps do not apply to the owner or to rules.
  h.store.updateSettings([](AppSettings& s) {
    s.rules.sendCapPerHour = 0;
    s.rules.changeCapPerHour = 0;
  });
  EXPECT_NO_THROW(h.workspace->checkAgent(Actor::user(), true, 5));
  EXPECT_NO_THROW(h.workspace->checkAgent(Actor::rule("Norl"), false, 500));
}

TEST(CheckAgentTest, UnknownAndPausedAgentsAreRefused) {
  WorkspaceHarness h;
  try {
    h.workspace->checkAgent(Actor::agent("ghost", "Ghost"), false, 1);
    // Reached only when the call did not throw. FAIL() returns from the test and is not caught
    // below.
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_STREQ(e.what(), "Not allowed: unknown agent");
  }

  auto record = h.addAgent("a1", "Helper");
  // The flag alone refuses the call, although a single change is far below the default cap.
  record.paused = true;
  h.store.save(record);
  try {
    h.workspace->checkAgent(record.actor(), false, 1);
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e, WorkspaceError::paused("Helper is paused"));
  }
  // Once a reason is stored, it takes the place of the general text with the agent's name.
  record.pausedReason = "Paused after 200 changes in an hour";
  h.store.save(record);
  try {
    h.workspace->checkAgent(record.actor(), false, 1);
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_STREQ(e.what(), "Paused: Paused after 200 changes in an hour");
  }
}

// One row: the agent's earlier entries within the window, the call, and whether it passes.
struct CapCase {
  const char* name;
  int sendsBefore;
  int changesBefore;  // the sum of counts, spread over entries of count 1 or a single entry
  bool sending;
  // The amount the call is about to add, on top of what the window already holds.
  int64_t adding;
  bool passes;
};

class CapBoundaryTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CapBoundaryTest, DefaultCaps) {
  const CapCase& c = GetParam();
  WorkspaceHarness h;
  const auto agent = h.addAgent("a1", "Helper").actor();
  // One entry per send, a second apart. Even 30 of them reach back only 39 seconds, well inside
  // the hour.
  for (int i = 0; i < c.sendsBefore; ++i) h.addActivity(agent, ActivityKind::send, -10.0 - i);
  if (c.changesBefore > 0) h.addActivity(agent, ActivityKind::change, -5, c.changesBefore);
  if (c.passes) {
    EXPECT_NO_THROW(h.workspace->checkAgent(agent, c.sending, c.adding));
    // The stored flag is checked too, because a refusal over the cap must last and a passed check
    // must leave the agent running.
    EXPECT_FALSE(h.store.get<AgentRecord>("a1")->paused);
  } else {
    EXPECT_THROW(h.workspace->checkAgent(agent, c.sending, c.adding), WorkspaceError);
    EXPECT_TRUE(h.store.get<AgentRecord>("a1")->paused);
  }
}

// The earlier amount plus the new one may reach the cap but not exceed it: 199 + 1 = 200 passes
// and 199 + 2 = 201 pauses. Adding 0 is taken as 1, so 200 + 0 is refused as 201. Sends and
// changes have separate caps, 30 and 200. The names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Caps, CapBoundaryTest,
    ::testing::Values(CapCase{"send_29_of_30_passes", 29, 0, true, 1, true},
                      CapCase{"send_30_of_30_pauses", 30, 0, true, 1, false},
                      CapCase{"send_ignores_change_count", 0, 500, true, 1, true},
                      CapCase{"first_change_of_200_passes", 0, 0, false, 200, true},
                      CapCase{"first_change_of_201_pauses", 0, 0, false, 201, false},
                      CapCase{"200_counted_then_one_pauses", 0, 200, false, 1, false},
                      CapCase{"199_counted_then_one_passes", 0, 199, false, 1, true},
                      CapCase{"199_counted_then_two_pauses", 0, 199, false, 2, false},
                      CapCase{"adding_zero_counts_one", 0, 200, false, 0, false},
                      CapCase{"adding_zero_below_cap_passes", 0, 199, false, 0, true},
                      CapCase{"sends_do_not_count_as_changes", 30, 199, false, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckAgentTest, WhatCountsInTheWindow) {
  WorkspaceHarness h;
  h.store.updateSettings([](AppSettings& s) { s.rules.changeCapPerHour = 10; });
  const auto agent = h.addAgent("a1", "Helper").actor();
  const auto other = h.addAgent("a2", "Other").actor();
  // Counted: 1 (no count) + 1 (count 0) + 5 + 1 (59 s ahead) + 1 (undone) = 9.
  h.addActivity(agent, ActivityKind::change, -100);
  // A stored count of 0 weighs as much as a missing one, which is 1.
  h.addActivity(agent, ActivityKind::change, -90, 0);
  h.addActivity(agent, ActivityKind::change, -80, 5);
  h.addActivity(agent, ActivityKind::change, 59);
  auto undone = h.addActivity(agent, ActivityKind::change, -3600);  // the window's first instant
  // Undoing a change does not give its share of the cap back.
  undone.undone = true;
  h.store.save(undone);
  // Not counted: other agent, owner, too old, too far ahead, other kinds, same id other name.
  h.addActivity(other, ActivityKind::change, -10, 50);
  h.addActivity(Actor::user(), ActivityKind::change, -10, 50);
  // One second before the window's first instant. With the entry 60 seconds ahead below, it marks
  // the edges: 3600 seconds back still counts and 3601 does not, 59 ahead counts and 60 does not.
  h.addActivity(agent, ActivityKind::change, -3601, 50);
  h.addActivity(agent, ActivityKind::change, 60, 50);
  h.addActivity(agent, ActivityKind::read, -10, 50);
  h.addActivity(agent, ActivityKind::held, -10, 50);
  h.addActivity(agent, ActivityKind::paused, -10, 50);

  // This check must come before the one that throws, because that one pauses the agent and every
  // later call would then be refused.
  EXPECT_NO_THROW(h.workspace->checkAgent(agent, false, 1));  // 9 + 1 = 10
  // The same id under another name is the same agent.
  EXPECT_THROW(h.workspace->checkAgent(Actor::agent("a1", "Renamed"), false, 2), WorkspaceError);
}

// The counts are read from the store once per agent and then kept up as entries are recorded.
TEST(CheckAgentTest, EntriesRecordedAfterTheFirstCountStillCount) {
  WorkspaceHarness h;
  h.store.updateSettings([](AppSettings& s) { s.rules.changeCapPerHour = 4; });
  const auto agent = h.addAgent("a1", "Helper").actor();
  h.addActivity(agent, ActivityKind::change, -10);
  // This first check makes the workspace read the counts, so whatever is recorded afterwards has
  // to be added to them.
  EXPECT_NO_THROW(h.workspace->checkAgent(agent, false, 1));  // 1 + 1
  (void)h.workspace->recordActivity(agent, ActivityKind::change, "Helper changed", std::nullopt,
                                    std::nullopt, 2);
  (void)h.workspace->recordActivity(agent, ActivityKind::read, "Helper read");
  // The change of 2 brings the count from 1 to 3 and the read adds nothing. Had the passed check
  // above counted as a change, this would be 4 + 1 and refused.
  EXPECT_NO_THROW(h.workspace->checkAgent(agent, false, 1));  // 3 + 1
  (void)h.workspace->recordActivity(agent, ActivityKind::change, "Helper changed");
  EXPECT_THROW(h.workspace->checkAgent(agent, false, 1), WorkspaceError);  // 4 + 1
}

TEST(CheckAgentTest, PauseSavesTheReasonWritesAnEntryAndRaises) {
  WorkspaceHarness h;
  const auto agent = h.addAgent("a1", "Helper").actor();
  // One entry with a count of 200 fills the default cap, so adding 1 makes 201.
  h.addActivity(agent, ActivityKind::change, -10, 200);
  try {
    h.workspace->checkAgent(agent, false, 1);
    FAIL();
  } catch (const WorkspaceError& e) {
    // The call that causes the pause gets a longer text than the one stored, with a hint on how to
    // resume.
    EXPECT_EQ(e, WorkspaceError::paused("Helper was paused after 200 changes in an hour. The "
                                        "owner can resume it in Settings."));
  }
  const auto record = h.store.get<AgentRecord>("a1");
  EXPECT_TRUE(record->paused);
  EXPECT_EQ(record->pausedReason, "Paused after 200 changes in an hour");
  const auto entries = h.entries();
  // Only the pause itself is expected here, not the change seeded above.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].activityKind, ActivityKind::paused);
  EXPECT_EQ(entries[0].actor, agent);
  EXPECT_EQ(entries[0].summary, "Helper was paused after 200 changes in an hour");
  // A pause is not tied to a conversation and cannot be undone from its entry.
  EXPECT_FALSE(entries[0].target);
  EXPECT_FALSE(entries[0].undo);
  EXPECT_FALSE(entries[0].count);

  // From now on the stored reason answers.
  try {
    // Sending is refused as well, although no message was sent: a pause covers both kinds,
    // whichever cap caused it.
    h.workspace->checkAgent(agent, true, 1);
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_STREQ(e.what(), "Paused: Paused after 200 changes in an hour");
  }
}

TEST(CheckAgentTest, SendCapTextAndOwnSettings) {
  WorkspaceHarness h;
  // Under the default cap of 30 a third message would pass. Here 2 + 1 = 3 is over the limit of 2,
  // and the text speaks of messages instead of changes.
  h.store.updateSettings([](AppSettings& s) { s.rules.sendCapPerHour = 2; });
  const auto agent = h.addAgent("a1", "Helper").actor();
  h.addActivity(agent, ActivityKind::send, -10);
  h.addActivity(agent, ActivityKind::send, -9);
  try {
    h.workspace->checkAgent(agent, true, 1);
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(
        e.detail(),
        "Helper was paused after 2 messages in an hour. The owner can resume it in Settings.");
  }
  EXPECT_EQ(h.store.get<AgentRecord>("a1")->pausedReason, "Paused after 2 messages in an hour");
}

TEST(CheckAgentTest, WindowSlidesWithTheClock) {
  WorkspaceHarness h;
  const auto agent = h.addAgent("a1", "Helper").actor();
  h.addActivity(agent, ActivityKind::change, 0, 200);
  // The entry is now 3601 seconds old and out of the window, so a full 200 fits again. If it still
  // counted, the sum would be 400.
  h.clock.advance(3601);
  EXPECT_NO_THROW(h.workspace->checkAgent(agent, false, 200));
}

// Parallel calls of one agent: with a cap of 10, exactly 10 of 24 simultaneous changes pass.
TEST(CheckAgentTest, ParallelCallsOfOneAgentDoNotOvershootTheCap) {
  WorkspaceHarness h;
  h.store.updateSettings([](AppSettings& s) { s.rules.changeCapPerHour = 10; });
  h.addAccount("acc", "me@example.com");
  // Each thread gets a conversation of its own, so the agent's count is the only thing they
  // compete for.
  for (int i = 0; i < 24; ++i) h.addConversation("c" + std::to_string(i));
  const auto agent = h.addAgent("a1", "Helper").actor();

  std::atomic<int> passed{0}, paused{0};
  {
    // The jthreads join when the block ends, so both counters are final when they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 24; ++i) {
      // The index is captured by value, because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        ConversationPatch patch;
        patch.state = ConversationState::done;
        try {
          h.workspace->update({"c" + std::to_string(i)}, patch, agent);
          ++passed;
        } catch (const WorkspaceError& e) {
          // An error of another kind is counted in neither number, so the totals of 10 and 14
          // would no longer add up to 24.
          if (e.code() == WorkspaceErrorCase::paused) ++paused;
        }
      });
    }
  }
  // Checking and recording must act as one step for an agent. If they were separate, several
  // threads could see 9 changes at once and all pass.
  EXPECT_EQ(passed.load(), 10);
  EXPECT_EQ(paused.load(), 14);
  int changes = 0;
  for (const auto& e : h.entries())
    if (e.activityKind == ActivityKind::change) changes += static_cast<int>(e.count.value_or(1));
  // The log must agree with the calls: a refused update leaves no change entry behind.
  EXPECT_EQ(changes, 10);
}

TEST(WorkspaceFrameTest, ActivityEntriesSurviveNothingButTheChange) {
  WorkspaceHarness h;
  const auto e = h.workspace->recordActivity(Actor::user(), ActivityKind::change, "You did it",
                                             "today:t1", UndoPayload::deleteTodayItem("t1"), 3);
  // The length of a UUID in its usual text form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(e.date, h.now());
  EXPECT_FALSE(e.undone);
  // Read back by its id, which shows that the entry was saved and not just returned.
  const auto stored = h.store.get<ActivityEntry>(e.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->summary, "You did it");
  EXPECT_EQ(stored->count, 3);
}

TEST(WorkspaceFrameTest, ClockWritesTwentyFourHourTimesInTheLocalZone) {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so this is January 2027.
  local.tm_year = 2027 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 15;
  local.tm_hour = 21;
  local.tm_min = 5;
  // A negative value lets mktime work out for itself whether summer time applies.
  local.tm_isdst = -1;
  // mktime reads the fields as local time and clock() writes local time, so the test holds in
  // whatever zone the machine uses.
  const std::time_t t = std::mktime(&local);
  EXPECT_EQ(Workspace::clock(dateFromSeconds(static_cast<double>(t))), "21:05");
  local.tm_hour = 7;
  // Hours below 10 keep their leading zero.
  EXPECT_EQ(Workspace::clock(dateFromSeconds(static_cast<double>(std::mktime(&local)))), "07:05");
}

}  // namespace
}  // namespace norl
