/*
 * Checks the text and number rules behind the command bar by calling each one directly with plain
 * values, so no store, window or event loop is set up. Rules with many cases run over a table, and
 * a failing row prints its input or its name. The present is passed in as a fixed Berlin time, so
 * the results do not depend on the day the tests run.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "app/state/shell/CommandBarRules.h"
#include "app/support/Berlin.h"

namespace norl {
namespace {

// A token is taken once a space follows it, and it keeps the case it was typed in. The text before
// it comes back with its runs of blanks made single: "a   b to:x " gives the token "to:x" and the
// rest "a b". In the rows that expect nullopt nothing is absorbed.
TEST(CommandBarRulesTest, AbsorbTokens) {
  const struct {
    const char* typed;
    std::optional<AbsorbedToken> expected;
  } rows[] = {
      {"from:billing ", AbsorbedToken{"from:billing", ""}},
      {"report From:Billing ", AbsorbedToken{"From:Billing", "report"}},
      {"a   b to:x ", AbsorbedToken{"to:x", "a b"}},
      {"before:2024-01-31 ", AbsorbedToken{"before:2024-01-31", ""}},
      {"in:a:b ", AbsorbedToken{"in:a:b", ""}},  // only the first colon splits
      {"from: ", std::nullopt},                  // empty value
      {"subject:x ", std::nullopt},              // unknown key
      {"from:billing", std::nullopt},            // no space yet
      {"   ", std::nullopt},
      {"report ", std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(CommandBarRules::absorbTokens(QString::fromUtf8(r.typed)), r.expected) << r.typed;
}

TEST(CommandBarRulesTest, ChipTextAndFilterButtons) {
  EXPECT_EQ(CommandBarRules::chipText("From:Billing").toStdString(), "From: Billing");
  EXPECT_EQ(CommandBarRules::chipText("plain").toStdString(), "plain");
  // A filter that ends in a colon still needs a value, so it goes into the text with exactly one
  // space before it, whether or not the text already ended in one.
  EXPECT_EQ(CommandBarRules::filterButton("report", "from:"),
            (FilterButtonEffect{"report from:", std::nullopt}));
  EXPECT_EQ(CommandBarRules::filterButton("report ", "from:"),
            (FilterButtonEffect{"report from:", std::nullopt}));
  EXPECT_EQ(CommandBarRules::filterButton("", "from:"),
            (FilterButtonEffect{"from:", std::nullopt}));
  // A complete filter comes back as a token of its own and leaves the text as it was.
  EXPECT_EQ(CommandBarRules::filterButton("report", "is:unread"),
            (FilterButtonEffect{"report", QString("is:unread")}));
}

TEST(CommandBarRulesTest, EventLineAndHandOffText) {
  // A Monday, so 3 March reads "Tomorrow" and 5 March is named by its weekday.
  const Date now = berlin(2026, 3, 2, 10, 0);
  Event e;
  e.start = berlin(2026, 3, 3, 14, 0);
  // The attendee marked true is left out of the line, so with nobody else invited only the time
  // shows.
  e.attendees = {{Person("", "me@x.com"), InviteResponse::accepted, true}};
  EXPECT_EQ(CommandBarRules::eventLine(e, now).toStdString(), "Tomorrow 14:00");
  e.attendees.push_back({Person("Ana", "ana@x.com"), InviteResponse::accepted, false});
  e.attendees.push_back({Person("", "bo@x.com"), InviteResponse::accepted, false});
  e.start = berlin(2026, 3, 5, 9, 0);
  EXPECT_EQ(CommandBarRules::eventLine(e, now).toStdString(), "Thursday 9:00 \u00B7 Ana, bo@x.com");

  EXPECT_EQ(CommandBarRules::handOffText(1, AgentClient::claudeCode).toStdString(),
            "Hand this to Claude");
  EXPECT_EQ(CommandBarRules::handOffText(3, AgentClient::claudeCode).toStdString(),
            "Hand these 3 to Claude");
  EXPECT_EQ(CommandBarRules::handOffText(1, AgentClient::codex).toStdString(),
            "Hand this to Codex");
  // A client of kind other gets the same wording as claudeCode.
  EXPECT_EQ(CommandBarRules::handOffText(2, AgentClient::other).toStdString(),
            "Hand these 2 to Claude");
}

TEST(CommandBarRulesTest, HighlightClampsToTheRows) {
  EXPECT_EQ(CommandBarRules::highlighted(9, 4), 3);
  EXPECT_EQ(CommandBarRules::highlighted(-2, 4), 0);
  EXPECT_EQ(CommandBarRules::highlighted(1, 4), 1);
  // Without rows there is no index to clamp to, so the answer is nullopt and not 0.
  EXPECT_EQ(CommandBarRules::highlighted(0, 0), std::nullopt);
}

TEST(CommandBarRulesTest, SnoozeDetail) {
  // Whole days from the start of today choose the form: up to six give the weekday, seven or more
  // the date. From Tuesday 3 March, Monday 9 March is six days away and reads "Mon 9:00".
  const struct {
    const char* name;
    Date present;
    Date date;
    const char* expected;
  } rows[] = {
      // Sunday: next Monday at 9:00 is eight days ahead.
      {"Sunday, next Monday", berlin(2026, 3, 1, 15, 0), berlin(2026, 3, 9, 9, 0), "Mar 9 9:00"},
      {"Sunday, tomorrow", berlin(2026, 3, 1, 15, 0), berlin(2026, 3, 2, 9, 0), "Mon 9:00"},
      // Monday: the Monday a week later is seven days from the start of today.
      {"Monday, next week", berlin(2026, 3, 2, 8, 0), berlin(2026, 3, 9, 9, 0), "Mar 9 9:00"},
      {"Monday, tomorrow", berlin(2026, 3, 2, 8, 0), berlin(2026, 3, 3, 9, 0), "Tue 9:00"},
      {"Tuesday, Monday", berlin(2026, 3, 3, 8, 0), berlin(2026, 3, 9, 9, 0), "Mon 9:00"},
      {"later today", berlin(2026, 3, 3, 18, 59), berlin(2026, 3, 3, 21, 59), "Tue 21:59"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(CommandBarRules::snoozeDetail(r.date, r.present).toStdString(), r.expected) << r.name;
}

}  // namespace
}  // namespace norl

namespace norl {
namespace {

TEST(CommandBarRulesTest, HandOffInstructionNeedsMoreThanSpaces) {
  EXPECT_FALSE(CommandBarRules::hasInstruction(""));
  // A tab, a no-break space and an em space are blank too, not just the plain space.
  EXPECT_FALSE(CommandBarRules::hasInstruction(" \t\u00A0\u2003"));
  EXPECT_TRUE(CommandBarRules::hasInstruction("\n\n"));  // line breaks count
  EXPECT_TRUE(CommandBarRules::hasInstruction("  Write a brief. "));
}

}  // namespace
}  // namespace norl
