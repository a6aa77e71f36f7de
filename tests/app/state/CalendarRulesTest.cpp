/*
 * Pins the calendar's date arithmetic and its drawing geometry against values worked out by hand.
 * The date rules take an ICU calendar and are checked as Berlin wall-clock text, with the weeks of
 * the clock changes included because a day there is not 24 hours long. Ranges are half-open: the
 * end is the midnight after the last day, and the range texts, the list and the now line all
 * depend on that. The geometry cases use 50 units per hour, measured down from midnight.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <string>
#include <vector>

#include "app/state/calendar/CalendarRules.h"
#include "app/state/shared/Formatting.h"
#include "app/support/Berlin.h"

namespace norl {
namespace {

// A wall-clock time in Berlin, where the tests run.
std::string show(Date d) {
  // The zone is named here, so the text does not depend on the machine's own zone. Seconds are cut
  // off, not rounded.
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(toSeconds(d)), QTimeZone("Europe/Berlin"))
      .toString(QStringLiteral("yyyy-MM-dd HH:mm"))
      .toStdString();
}

class CalendarRulesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a rule that moves this calendar's time
  // cannot affect another test. Its zone has to be Berlin for the expected midnights to match.
  std::unique_ptr<icu::Calendar> cal = systemCalendar();
};

// Weeks start on Monday whatever the calendar's own first weekday: one starting on Sunday would
// turn December 13 into its own week start. The autumn row needs calendar steps, not fixed hours:
// going back 6 × 24 + 23 hours from 23:00 on that 25-hour Sunday would end at 01:00 on Monday.
TEST_F(CalendarRulesTest, WeekStartIsTheMondayOfTheWeek) {
  struct Row {
    const char* name;
    Date date;
    const char* monday;
  } rows[] = {
      {"Sunday goes back six days", berlin(2026, 12, 13, 23, 30), "2026-12-07 00:00"},
      {"Monday stays", berlin(2026, 12, 7, 0, 0), "2026-12-07 00:00"},
      {"Wednesday", berlin(2026, 12, 9, 12, 0), "2026-12-07 00:00"},
      // The week holding the spring change has a 23-hour Sunday; Monday is still midnight.
      {"Sunday of the spring change", berlin(2026, 3, 29, 12, 0), "2026-03-23 00:00"},
      {"Monday after the spring change", berlin(2026, 3, 30, 9, 0), "2026-03-30 00:00"},
      {"Sunday of the autumn change", berlin(2026, 10, 25, 23, 0), "2026-10-19 00:00"},
  };
  for (const auto& row : rows) EXPECT_EQ(show(weekStart(row.date, *cal)), row.monday) << row.name;
}

TEST_F(CalendarRulesTest, RangesOfDayWeekAndList) {
  // The week of the spring change: seven days that are 167 hours long.
  const auto week = visibleRange(CalendarMode::week, berlin(2026, 3, 29, 12), *cal);
  EXPECT_EQ(show(week.start), "2026-03-23 00:00");
  EXPECT_EQ(show(week.end), "2026-03-30 00:00");
  EXPECT_EQ(toSeconds(week.end) - toSeconds(week.start), 167 * 3600.0);
  const auto days = weekDays(week, *cal);
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(show(days[6]), "2026-03-29 00:00");

  // This day has 23 hours, so adding 24 to its start would give 01:00 on the 30th instead of
  // midnight.
  const auto day = visibleRange(CalendarMode::day, berlin(2026, 3, 29, 12), *cal);
  EXPECT_EQ(show(day.start), "2026-03-29 00:00");
  EXPECT_EQ(show(day.end), "2026-03-30 00:00");
  EXPECT_EQ(gridDays(CalendarMode::day, day, *cal).size(), 1u);

  // The range is December 7 up to, not including, December 14. A present inside it moves the start
  // to today but keeps seven days, so the 11th gives 11 to 18. A present of exactly December 14,
  // 00:00 is already outside, and the list shows the week itself.
  const auto december = visibleRange(CalendarMode::list, berlin(2026, 12, 9, 8), *cal);
  struct Row {
    const char* name;
    Date present;
    const char* start;
    const char* end;
  } rows[] = {
      {"in the current week the list starts today", berlin(2026, 12, 11, 15), "2026-12-11 00:00",
       "2026-12-18 00:00"},
      {"on the week's Monday", berlin(2026, 12, 7, 0), "2026-12-07 00:00", "2026-12-14 00:00"},
      {"a later week shows that week", berlin(2026, 12, 1, 9), "2026-12-07 00:00",
       "2026-12-14 00:00"},
      {"an earlier week shows that week", berlin(2026, 12, 14, 0), "2026-12-07 00:00",
       "2026-12-14 00:00"},
  };
  for (const auto& row : rows) {
    const auto list = listRange(december, row.present, *cal);
    EXPECT_EQ(show(list.start), row.start) << row.name;
    EXPECT_EQ(show(list.end), row.end) << row.name;
  }
}

TEST_F(CalendarRulesTest, RangeTexts) {
  // The range ends at midnight on December 14, and the text names the day before that, the last
  // one shown.
  const auto week = visibleRange(CalendarMode::week, berlin(2026, 12, 12), *cal);
  EXPECT_EQ(rangeText(CalendarMode::week, week, *cal).toStdString(),
            "December 7 to December 13");
  EXPECT_EQ(rangeText(CalendarMode::list, week, *cal).toStdString(),
            "December 7 to December 13");
  const auto across = visibleRange(CalendarMode::week, berlin(2026, 12, 31), *cal);
  EXPECT_EQ(rangeText(CalendarMode::week, across, *cal).toStdString(), "December 28 to January 3");
  const auto day = visibleRange(CalendarMode::day, berlin(2026, 12, 12, 18), *cal);
  EXPECT_EQ(rangeText(CalendarMode::day, day, *cal).toStdString(), "Saturday, December 12");
}

CalendarInfo info(const std::string& id, const std::string& account, bool enabled = true) {
  return CalendarInfo(id, account, id, "Cal " + id, AccountColor::work, enabled,
                      CalendarSource::google);
}

TEST_F(CalendarRulesTest, CountLineAndLegend) {
  struct Row {
    const char* name;
    std::vector<CalendarInfo> calendars;
    const char* expected;
  } rows[] = {
      {"none enabled", {info("a", "x", false)}, ""},
      {"one in one", {info("a", "x")}, "1 calendar from 1 account"},
      {"two in one", {info("a", "x"), info("b", "x")}, "2 calendars from 1 account"},
      {"three in two, a disabled one left out",
       {info("a", "x"), info("b", "y"), info("c", "y"), info("d", "z", false)},
       "3 calendars from 2 accounts"},
  };
  // countLine gives no value when no calendar is enabled; value_or turns that into the empty text
  // the first row expects.
  for (const auto& row : rows)
    EXPECT_EQ(countLine(row.calendars).value_or(QString()).toStdString(), row.expected)
        << row.name;

  const Date t = berlin(2026, 1, 1);
  const std::vector<Account> accounts = {
      Account("y", AccountKind::google, "y@example.com", "Y", AccountColor::work,
              AccountStatus::ok, t),
      Account("x", AccountKind::google, "x@example.com", "X", AccountColor::work,
              AccountStatus::ok, t),
      Account("w", AccountKind::google, "w@example.com", "W", AccountColor::work,
              AccountStatus::ok, t)};
  // A local account's calendar counts above but has no account in the list: no entry.
  const auto entries = legend(accounts, {info("a", "x", false), info("b", "x"), info("c", "x"),
                                         info("d", "y"), info("l", "local")});
  // Entries follow the order of the accounts, not of the calendars, and each carries the id of its
  // account's first enabled calendar. So y comes first with d, then x with b, because a is
  // disabled and c comes after b. Account w has no calendar and gets no entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "d");
  EXPECT_EQ(entries[1].id, "b");
}

// The panel is 316 wide and stands 10 from the block, with its top 16 above the block's. On the
// right that gives 100 + 120 + 10 = 230 and 200 - 16 = 184; on the left 480 - 10 - 316 = 154.
// Under the block it starts 6 below, with its right edge 16 inside the block's: 200 + 500 - 16 -
// 316 = 368 and 300 + 50 + 6 = 356. Neither coordinate goes below 8.
TEST_F(CalendarRulesTest, PanelPlacement) {
  struct Row {
    const char* name;
    QRectF block;
    double width, height;
    QPointF expected;
  } rows[] = {
      {"room on the right", {100, 200, 120, 50}, 1000, 800, {230, 184}},
      // 600 + 10 + 316 = 926 is not less than 934 - 8: the test is strict.
      {"right edge exactly at the limit goes left", {480, 200, 120, 50}, 934, 800, {154, 184}},
      {"left needs more than 8: exactly 8 goes under", {334, 200, 400, 50}, 1000, 800, {402, 256}},
      {"no room either side: under the block", {200, 300, 500, 50}, 900, 800, {368, 356}},
      {"under the block, never left of 8", {10, 300, 300, 50}, 500, 800, {8, 356}},
      {"near the bottom: clamped to H - 360", {100, 700, 120, 50}, 1000, 800, {230, 440}},
      {"a card under 368 high puts the top at 8", {100, 100, 120, 50}, 1000, 360, {230, 8}},
      {"above the top: at 8", {100, 2, 120, 50}, 1000, 800, {230, 8}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(panelPosition(row.block, row.width, row.height), row.expected) << row.name;
}

Event timed(const std::string& id, Date start, Date end) {
  return Event(id, "cal", "", id, start, end, false, {}, std::nullopt, false);
}

// What one placed event should look like: y and height in drawing units, lane counted from 0, and
// lanes as the number of lanes its whole cluster shares.
struct Expect {
  std::string id;
  double y, height;
  int lane, lanes;
};

// Compares in the order layoutDay returns, so the expected rows must be sorted by start. The input
// holds pointers into events, which has to stay alive while the result is read. The ASSERT on the
// size leaves only this helper: it keeps the loop within both lists, and the later cases of the
// test still run. The name is in each message because a failure is reported here, not at the call.
void expectLayout(const char* name, const std::vector<Event>& events, Date day,
                  const std::vector<Expect>& expected) {
  std::vector<const Event*> input;
  for (const auto& e : events) input.push_back(&e);
  const auto placed = layoutDay(input, day);
  ASSERT_EQ(placed.size(), expected.size()) << name;
  for (size_t i = 0; i < placed.size(); ++i) {
    EXPECT_EQ(placed[i].event->id, expected[i].id) << name << " #" << i;
    EXPECT_DOUBLE_EQ(placed[i].y, expected[i].y) << name << " " << expected[i].id;
    EXPECT_DOUBLE_EQ(placed[i].height, expected[i].height) << name << " " << expected[i].id;
    EXPECT_EQ(placed[i].lane, expected[i].lane) << name << " " << expected[i].id;
    EXPECT_EQ(placed[i].lanes, expected[i].lanes) << name << " " << expected[i].id;
  }
}

TEST_F(CalendarRulesTest, LaneLayout) {
  const Date d = berlin(2026, 12, 9);
  const auto at = [&](int h, int m = 0) { return berlin(2026, 12, 9, h, m); };
  // 9:00 is 9 × 50 = 450, and an hour is 50 less 2, so 48. An end equal to the next start is no
  // overlap, so each event has a cluster of its own.
  expectLayout("back to back: two clusters, full width",
               {timed("a", at(9), at(10)), timed("b", at(10), at(11))}, d,
               {{"a", 450, 48, 0, 1}, {"b", 500, 48, 0, 1}});
  // b ends at 10:00, just as c starts, so c can take lane 1. All three report two lanes because a
  // overlaps both others.
  expectLayout("9-11 with 9:30-10 and 10-10:30: the third reuses lane 1",
               {timed("a", at(9), at(11)), timed("b", at(9, 30), at(10)),
                timed("c", at(10), at(10, 30))},
               d, {{"a", 450, 98, 0, 2}, {"b", 475, 23, 1, 2}, {"c", 500, 23, 1, 2}});
  expectLayout("equal starts keep their input order",
               {timed("long", at(9), at(12)), timed("short", at(9), at(10))}, d,
               {{"long", 450, 148, 0, 2}, {"short", 450, 48, 1, 2}});
  // Together with the case before, this shows that length does not decide the lane: the sort by
  // start has to be stable.
  expectLayout("equal starts the other way round",
               {timed("short", at(9), at(10)), timed("long", at(9), at(12))}, d,
               {{"short", 450, 48, 0, 2}, {"long", 450, 148, 1, 2}});
  expectLayout("input out of order is sorted by start",
               {timed("b", at(11), at(12)), timed("a", at(9), at(10))}, d,
               {{"a", 450, 48, 0, 1}, {"b", 550, 48, 0, 1}});
  // c does not overlap a, but b joins them into one cluster. a ended at 10:00, so at 10:30 the
  // lowest free lane is 0.
  expectLayout("a freed lower lane is reused within the cluster",
               {timed("a", at(9), at(10)), timed("b", at(9, 30), at(11)),
                timed("c", at(10, 30), at(11, 30))},
               d, {{"a", 450, 48, 0, 2}, {"b", 475, 73, 1, 2}, {"c", 525, 48, 0, 2}});
  // Ten minutes would give 50 / 6 - 2, about 6.3, so the minimum height of 18 applies.
  expectLayout("a 10-minute event is 18 high", {timed("a", at(9), at(9, 10))}, d,
               {{"a", 450, 18, 0, 1}});
  // Only the part inside the day counts: from 22 × 50 = 1100 to the line at 1200, less 2, is 98.
  // The next case has the other two hours, again 98 high.
  expectLayout("22:00 to 02:00 runs to the 24:00 line", {timed("a", at(22), berlin(2026, 12, 10, 2))},
               d, {{"a", 1100, 98, 0, 1}});
  expectLayout("and starts at the top of the next day",
               {timed("a", at(22), berlin(2026, 12, 10, 2))}, berlin(2026, 12, 10),
               {{"a", 0, 98, 0, 1}});
  expectLayout("nothing", {}, d, {});
}

// Columns are 100 wide and a half hour is 25 high, and a click rounds down to the half hour it
// falls in. For 9:44, y is about 486.7, which is 19 full half hours, so 09:30. The column is
// clamped to the week, but the time is not clamped to the day: y = 1200 in Monday's column gives
// midnight on Tuesday.
TEST_F(CalendarRulesTest, ClickTime) {
  const auto week = weekDays(visibleRange(CalendarMode::week, berlin(2026, 12, 9), *cal), *cal);
  struct Row {
    const char* name;
    double x, y;
    const char* expected;
  } rows[] = {
      {"9:44 in the third column", 2 * 100 + 40, 9 * 50 + 44.0 / 60 * 50, "2026-12-09 09:30"},
      {"exactly on the half hour", 10, 9.5 * 50, "2026-12-07 09:30"},
      {"just before it", 10, 9.5 * 50 - 0.5, "2026-12-07 09:00"},
      {"right edge of the last column stays in it", 7 * 100 - 0.01, 0, "2026-12-13 00:00"},
      {"beyond the last column is clamped", 7 * 100 + 30, 100, "2026-12-13 02:00"},
      {"left of the first column is clamped", -5, 100, "2026-12-07 02:00"},
      {"at the 24:00 line", 0, 24 * 50, "2026-12-08 00:00"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(show(clickTime(row.x, row.y, 100, week, *cal)), row.expected) << row.name;
  // The spring change: 3:00 on that Sunday is one hour after 1:00... by minutes from midnight.
  const auto spring = weekDays(visibleRange(CalendarMode::week, berlin(2026, 3, 29), *cal), *cal);
  // y = 400 is 8 hours after midnight. The clock skips from 2:00 to 3:00 that night, so it then
  // reads 09:00.
  EXPECT_EQ(show(clickTime(6 * 100 + 5, 8 * 50, 100, spring, *cal)), "2026-03-29 09:00");
}

TEST_F(CalendarRulesTest, NowLineAndToday) {
  const auto week = weekDays(visibleRange(CalendarMode::week, berlin(2026, 12, 9), *cal), *cal);
  // December 10 is the Thursday, index 3 counted from Monday. 13:30 is 13.5 × 50 = 675, and the
  // line is placed 3.5 above that, at 671.5.
  const auto line = nowLine(week, berlin(2026, 12, 10, 13, 30), *cal);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->day, 3);
  EXPECT_DOUBLE_EQ(line->y, 13.5 * 50 - 3.5);
  // Midnight on the following Monday is the end of the week and no longer in it, so there is no
  // line. The index below changes at the same edges: 6 in Sunday's last minute, -1 in the minute
  // before the week starts.
  EXPECT_FALSE(nowLine(week, berlin(2026, 12, 14, 0, 0), *cal));
  EXPECT_EQ(todayIndex(week, berlin(2026, 12, 13, 23, 59), *cal), 6);
  EXPECT_EQ(todayIndex(week, berlin(2026, 12, 6, 23, 59), *cal), -1);
}

TEST_F(CalendarRulesTest, PickedTimeNeverBeforeTheMinimum) {
  // Only the date of this value is used: its 15:20 gives way to the picked hour and minute. With a
  // minimum of 11:00, a picked 10:30 becomes 11:00 and 12:00 stays.
  const Date day = berlin(2026, 12, 9, 15, 20);
  EXPECT_EQ(show(pickedTime(day, 10, 30, std::nullopt, *cal)), "2026-12-09 10:30");
  EXPECT_EQ(show(pickedTime(day, 10, 30, berlin(2026, 12, 9, 11), *cal)), "2026-12-09 11:00");
  EXPECT_EQ(show(pickedTime(day, 12, 0, berlin(2026, 12, 9, 11), *cal)), "2026-12-09 12:00");
}

}  // namespace
}  // namespace norl
