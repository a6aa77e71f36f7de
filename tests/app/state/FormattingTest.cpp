/*
 * Pins the wording and the rounding of the shared time labels, the snippet cleaner and the basic
 * date formats. Labels that compare two times share one row type and one checking function, which
 * takes the label function as a pointer; the others have small tables of their own. The rows sit
 * on the edges where the wording changes, such as half minutes, midnight and the days when the
 * clocks change.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "app/state/shared/Formatting.h"
#include "app/support/Berlin.h"

namespace norl {
namespace {

// A wall-clock time in Berlin, where the tests run.
struct Row {
  const char* name;
  Date date;
  // The moment taken as now, passed in so that no result depends on the real clock.
  Date present;
  const char* expected;
};

// Takes any label with the signature (Date, Date), the described time first and the present
// second. A failing row prints its name and the remaining rows still run.
void expectRows(QString (*label)(Date, Date), std::initializer_list<Row> rows) {
  for (const auto& row : rows)
    EXPECT_EQ(label(row.date, row.present).toStdString(), row.expected) << row.name;
}

// June is far from both clock changes, so adding seconds moves the wall clock by the same amount.
const Date kNoon = berlin(2026, 6, 10, 12, 0);  // a Wednesday

// Minutes are rounded before the unit is chosen, so 59.5 min becomes 60 and reads "in 1 h". Days
// are counted by date, not by hours: from March 28, 23:45 to March 31, 0:30 only 47 h 45 min pass,
// yet it reads "in 3 days".
TEST(FormattingTest, Relative) {
  expectRows(Labels::relative,
             {{"29 s ahead rounds to 0", addSeconds(kNoon, 29), kNoon, "now"},
              {"30 s ahead rounds half up", addSeconds(kNoon, 30), kNoon, "in 1 min"},
              {"59.4 min", addSeconds(kNoon, 59.4 * 60), kNoon, "in 59 min"},
              {"59.5 min rounds to an hour", addSeconds(kNoon, 59.5 * 60), kNoon, "in 1 h"},
              {"90 min", addSeconds(kNoon, 90 * 60), kNoon, "in 1 h 30"},
              {"120 min", addSeconds(kNoon, 120 * 60), kNoon, "in 2 h"},
              {"200 min shows whole hours", addSeconds(kNoon, 200 * 60), kNoon, "in 3 h"},
              {"past", addSeconds(kNoon, -600), kNoon, "now"},
              {"after midnight within the hour", berlin(2026, 6, 11, 0, 20),
               berlin(2026, 6, 10, 23, 30), "in 50 min"},
              {"after midnight two hours on", berlin(2026, 6, 11, 1, 0), berlin(2026, 6, 10, 23, 0),
               "tomorrow"},
              {"three days", berlin(2026, 6, 13, 9, 0), kNoon, "in 3 days"},
              {"across the spring change: a 23-hour day is one day", berlin(2026, 3, 29, 23, 0),
               berlin(2026, 3, 28, 23, 0), "tomorrow"},
              {"across the spring change: three days", berlin(2026, 3, 31, 0, 30),
               berlin(2026, 3, 28, 23, 45), "in 3 days"}});
}

// Dates decide here too: 23:59 on Tuesday is only 15 hours before this Wednesday afternoon but
// reads "Tue". Weekdays reach six days back; at seven the name would repeat today's, so the date
// is shown.
TEST(FormattingTest, TimeLabel) {
  const Date afternoon = berlin(2026, 6, 10, 15, 0);
  expectRows(Labels::timeLabel, {{"earlier today", berlin(2026, 6, 10, 9, 5), afternoon, "9:05"},
                                 {"yesterday", berlin(2026, 6, 9, 23, 59), afternoon, "Tue"},
                                 {"six days back", berlin(2026, 6, 4, 8, 0), afternoon, "Thu"},
                                 {"seven days back", berlin(2026, 6, 3, 8, 0), afternoon, "Jun 3"},
                                 {"a later day", berlin(2026, 6, 12, 8, 0), afternoon, "Fri"},
                                 {"before the spring change", berlin(2026, 3, 28, 23, 30),
                                  berlin(2026, 3, 29, 10, 0), "Sat"},
                                 {"seven days before it", berlin(2026, 3, 22, 23, 30),
                                  berlin(2026, 3, 29, 10, 0), "Mar 22"}});
}

// Elapsed time is cut down to whole units, not rounded: 119 min is "1 h ago". "yesterday" starts
// at a full 24 hours, so 12:01 on the day before still reads "23 h ago".
TEST(FormattingTest, Ago) {
  expectRows(Labels::ago, {{"59 s", addSeconds(kNoon, -59), kNoon, "just now"},
                           {"60 s", addSeconds(kNoon, -60), kNoon, "1 min ago"},
                           {"119 min", addSeconds(kNoon, -119 * 60), kNoon, "1 h ago"},
                           {"1439 min", addSeconds(kNoon, -1439 * 60), kNoon, "23 h ago"},
                           {"1440 min", addSeconds(kNoon, -1440 * 60), kNoon, "yesterday"},
                           {"2880 min", addSeconds(kNoon, -2880 * 60), kNoon, "Jun 8"},
                           {"future", addSeconds(kNoon, 3600), kNoon, "just now"}});
}

// A time already past reads like one later today. After the autumn change 24.5 hours lie between
// 1:00 and 0:30 the next day, which still counts as one day.
TEST(FormattingTest, BackLabel) {
  expectRows(Labels::backLabel, {{"past", berlin(2026, 6, 1, 9, 0), kNoon, "Back today"},
                                 {"later today", berlin(2026, 6, 10, 23, 0), kNoon, "Back today"},
                                 {"next day", berlin(2026, 6, 11, 0, 5), kNoon, "Back tomorrow"},
                                 {"five days", berlin(2026, 6, 15, 9, 0), kNoon, "Back Monday"},
                                 {"eight days", berlin(2026, 6, 18, 9, 0), kNoon, "Back Jun 18"},
                                 {"next day after the autumn change", berlin(2026, 10, 26, 0, 30),
                                  berlin(2026, 10, 25, 1, 0), "Back tomorrow"}});
}

TEST(FormattingTest, Duration) {
  const std::pair<double, const char*> rows[] = {{45, "45 min"},   {60, "1 h"},
                                                 {90, "1 h 30"},   {125, "2 h 5"},
                                                 {-30, "-30 min"}, {59.9, "59 min"}};
  // Minutes are cut, so 59.9 gives "59 min" where the relative label would round up to an hour. An
  // end before the start keeps its minus sign.
  for (const auto& [minutes, expected] : rows)
    EXPECT_EQ(Labels::duration(kNoon, addSeconds(kNoon, minutes * 60)).toStdString(), expected)
        << minutes;
}

// The greeting has to be a whole word, in any letter case, so "BONJOUR" goes and "Hiya" stays. It
// is removed up to and including the comma; white space at both ends is trimmed even when no
// greeting is found.
TEST(FormattingTest, CleanSnippetDropsOnlyALeadingGreeting) {
  const std::pair<const char*, const char*> rows[] = {
      {"Hi Anna,   the deck is attached", "the deck is attached"},
      {"Hello, see below", "see below"},
      {"Hey Sam,\nThe numbers are in", "The numbers are in"},
      {"  Dear Ms. Li, \tplease sign\t ", "please sign"},
      {"BONJOUR Claire, merci", "merci"},
      {"A greeting far too long here, for one", "A greeting far too long here, for one"},
      {"Thanks, that works", "Thanks, that works"},
      {"Hiya, all good", "Hiya, all good"},
      {"No comma at all\n", "No comma at all"},
  };
  for (const auto& [snippet, expected] : rows)
    EXPECT_EQ(Labels::cleanSnippet(QString::fromUtf8(snippet)).toStdString(), expected) << snippet;
}

TEST(FormattingTest, FormatsUseEnglishNamesAndTheCurrentZone) {
  // A one-digit day and hour show where zeros are added: only time2 pads the hour.
  const Date d = berlin(2026, 3, 5, 7, 4);
  EXPECT_EQ(Fmt::time(d), QStringLiteral("7:04"));
  EXPECT_EQ(Fmt::time2(d), QStringLiteral("07:04"));
  EXPECT_EQ(Fmt::dayNumber(d), QStringLiteral("5"));
  EXPECT_EQ(Fmt::weekdayShort(d), QStringLiteral("Thu"));
  EXPECT_EQ(Fmt::monthDay(d), QStringLiteral("March 5"));
  EXPECT_EQ(Fmt::fullDay(d), QStringLiteral("Thursday, March 5"));
}

}  // namespace
}  // namespace norl
