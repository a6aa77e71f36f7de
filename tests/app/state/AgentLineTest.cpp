/*
 * Pins the sentence and the action that TodayRules::agentLine picks from one AgentLineInput. The
 * fixture owns the activity and the drafts, and the input only points to them, so a test can add
 * entries, change fields and call line() again on the same state. The cases go from the offer to
 * turn the routine on, through the sentences shown while it is off, to those shown while it is on,
 * where a pause wins over the rest.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "app/state/today/TodayRules.h"
#include "app/support/Berlin.h"

namespace norl {
namespace {

const Date kLineNow = berlin(2026, 3, 2, 15, 0);

class AgentLineTest : public ::testing::Test {
 protected:
  AgentLineTest() {
    in.present = kLineNow;
    in.activity = &activity;
    in.drafts = &drafts;
    // An open offer would win over the summary and the their-turn sentences, so it starts out
    // dismissed.
    in.routine.offerDismissed = true;
  }
  void addEntry(const std::string& agent, ActivityKind kind, Date date = kLineNow) {
    activity.emplace_back("a" + std::to_string(activity.size()), date,
                          Actor::agent("id-" + agent, agent), kind, "");
  }
  // The map key is the only link to the conversation. A second draft for the same key replaces the
  // first, so two drafts need two ids.
  void addAgentDraft(const std::string& conversation) {
    Draft d;
    d.author = Actor::agent("id", "Claude");
    drafts[conversation] = d;
  }
  std::optional<AgentLineText> line() const { return TodayRules::agentLine(in); }

  std::vector<ActivityEntry> activity;
  std::map<std::string, Draft> drafts;
  AgentLineInput in;
};

TEST_F(AgentLineTest, OfferWhileTheRoutineIsOffAndNotDismissed) {
  in.routine.offerDismissed = false;
  addEntry("Claude", ActivityKind::change);
  const auto offer = line();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->action, AgentLineAction::turnOn);
  EXPECT_EQ(offer->text.toStdString(),
            "Sorted by simple rules. Claude or ChatGPT can sort it for you, with the "
            "subscription you already have.");
  // A snapshot without a routine service falls through to the pieces.
  in.isSnapshot = true;
  EXPECT_EQ(line()->action, AgentLineAction::review);
  // Claude's entry is still there, but an installed service brings the offer back even in a
  // snapshot.
  in.routineInstalled = true;
  EXPECT_EQ(line()->action, AgentLineAction::turnOn);
}

TEST_F(AgentLineTest, RoutineOffPieces) {
  EXPECT_FALSE(line());  // nothing to say: no line
  in.theirTurnLine = QStringLiteral("2 are their turn and will come back on their own.");
  EXPECT_FALSE(line());  // the their-turn sentence only when Today is empty
  in.todayRowsEmpty = true;
  EXPECT_EQ(*line(), (AgentLineText{*in.theirTurnLine, AgentLineAction::lookWaiting}));
  // The second sentence is appended after a space, and it also moves the action from lookWaiting
  // to lookFyi.
  in.setAsideLine = QStringLiteral("1 set aside today.");
  EXPECT_EQ(*line(),
            (AgentLineText{*in.theirTurnLine + " 1 set aside today.", AgentLineAction::lookFyi}));
}

// Two changes by Amy and one by Zed make 3, and Zed's entry at 9:05 is today's earliest, which
// gives the "since". The draft's author, Claude, is counted but not named: the names come from the
// entries.
TEST_F(AgentLineTest, SummaryNamesAgentsOnceSortedAndCountsEntries) {
  addEntry("Zed", ActivityKind::change, berlin(2026, 3, 2, 9, 5));
  addEntry("Amy", ActivityKind::change);
  addEntry("Amy", ActivityKind::change);
  addEntry("Amy", ActivityKind::send);
  addEntry("Amy", ActivityKind::change, berlin(2026, 3, 1, 9, 0));  // yesterday: left out
  addAgentDraft("c1");
  const auto summary = line();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text.toStdString(),
            "Amy and Zed made 3 changes, sent 1 message and wrote 1 draft since 9:05.");
  EXPECT_EQ(summary->action, AgentLineAction::review);

  activity.clear();
  drafts.clear();
  // With nothing but a read there is nothing to count, so the sentence only says that mail was
  // read.
  addEntry("Amy", ActivityKind::read, berlin(2026, 3, 2, 8, 0));
  EXPECT_EQ(line()->text.toStdString(), "Amy read your mail since 8:00.");
}

TEST_F(AgentLineTest, RoutineOn) {
  in.routine.enabled = true;
  in.routine.client = AgentClient::codex;
  EXPECT_EQ(*line(),
            (AgentLineText{"ChatGPT sorts new mail as it arrives.", AgentLineAction::none}));
  in.state.backlogTotal = 120;
  EXPECT_EQ(line()->text.toStdString(), "ChatGPT is sorting your last two weeks, 0 of 120.");
  // Done equal to total means finished: once the pause is cleared below, no progress sentence
  // comes back.
  in.state.backlogDone = 120;
  // A pause sentence stands alone.
  in.pauseLine = AgentLineText{"ChatGPT is signed out.", AgentLineAction::signIn};
  addEntry("Claude", ActivityKind::send);
  EXPECT_EQ(*line(), *in.pauseLine);
  in.pauseLine.reset();
  activity.clear();

  // The entries are Claude's, yet the sentence says ChatGPT: while the routine is on, the name
  // comes from its client. Two sends give "answered 2", and drafts in two conversations give "2
  // drafts waiting".
  addEntry("Claude", ActivityKind::send);
  addEntry("Claude", ActivityKind::send);
  addAgentDraft("c1");
  addAgentDraft("c2");
  in.setAsideToday = 1;
  EXPECT_EQ(*line(), (AgentLineText{"1 offer or newsletter set aside today. ChatGPT answered 2 "
                                    "and has 2 drafts waiting.",
                                    AgentLineAction::lookFyi}));
  // Only the their-turn sentence: Review, not Look.
  activity.clear();
  drafts.clear();
  in.setAsideToday = 0;
  in.todayRowsEmpty = true;
  in.theirTurnLine = QStringLiteral("1 is their turn and will come back on its own.");
  EXPECT_EQ(*line(), (AgentLineText{*in.theirTurnLine, AgentLineAction::review}));
  // A client without a product name becomes "The assistant". With the their-turn sentence gone
  // too, the line falls back to the plain one.
  in.routine.client = AgentClient::other;
  in.theirTurnLine.reset();
  EXPECT_EQ(line()->text.toStdString(), "The assistant sorts new mail as it arrives.");
}

}  // namespace
}  // namespace norl
