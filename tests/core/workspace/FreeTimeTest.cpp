#include "core/workspace/FreeTime.h"

#include <gtest/gtest.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <memory>
#include <string>
#include <vector>

#include "core/workspace/WorkspaceError.h"

namespace norl {
namespace {

// A calendar of the zone and locale (the locale decides the weekend).
std::unique_ptr<icu::Calendar> calendarOf(const char* zone, const char* locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone(icu::UnicodeString(zone)), icu::Locale(locale), status));
  EXPECT_TRUE(U_SUCCESS(status));
  return cal;
}

// Wall-clock time in the calendar's zone.
Date wall(const icu::Calendar& calendar, int y, int mo, int d, int h, int mi = 0) {
  std::unique_ptr<icu::Calendar> cal(calendar.clone());
  cal->clear();
  cal->set(y, mo - 1, d, h, mi, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate ms = cal->getTime(status);
  EXPECT_TRUE(U_SUCCESS(status));
  return dateFromSeconds(ms / 1000.0);
}

Event busy(const std::string& id, Date start, Date end) {
  return Event(id, "cal", "", id, start, end, false, {}, std::nullopt, false);
}

struct Expected {
  int startHour, startMinute, endHour, endMinute;
};

void expectSlots(const icu::Calendar& cal, const std::vector<FreeSlot>& slots, int y, int mo, int d,
                 const std::vector<Expected>& expected) {
  ASSERT_EQ(slots.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(slots[i].start, wall(cal, y, mo, d, e.startHour, e.startMinute)) << "slot " << i;
    EXPECT_EQ(slots[i].end, wall(cal, y, mo, d, e.endHour, e.endMinute)) << "slot " << i;
  }
}

// 2027-01-13 is a Wednesday.
class FreeTimeBerlin : public ::testing::Test {
 protected:
  std::unique_ptr<icu::Calendar> cal = calendarOf("Europe/Berlin", "de_DE");
  Date day(int h, int mi = 0) const { return wall(*cal, 2027, 1, 13, h, mi); }
  std::vector<FreeSlot> run(const std::vector<Event>& events, int64_t minutes = 30, int startH = 9,
                            int endH = 18) const {
    return FreeTime::slots(events, day(0), wall(*cal, 2027, 1, 14, 0), minutes, startH, endH, *cal);
  }
};

TEST_F(FreeTimeBerlin, WorkingDayAroundBusyEvents) {
  struct Row {
    const char* name;
    std::vector<Event> events;
    int minutes;
    std::vector<Expected> expected;
  };
  Event allDay = busy("allday", day(0), wall(*cal, 2027, 1, 14, 0));
  allDay.isAllDay = true;
  Event declined = busy("declined", day(13), day(14));
  declined.myResponse = InviteResponse::declined;
  Event tentative = busy("tentative", day(13), day(14));
  tentative.myResponse = InviteResponse::tentative;
  const std::vector<Row> rows{
      {"free day", {}, 30, {{9, 0, 18, 0}}},
      {"one meeting", {busy("a", day(10), day(11))}, 30, {{9, 0, 10, 0}, {11, 0, 18, 0}}},
      {"longer minimum drops the short gap", {busy("a", day(10), day(11))}, 61, {{11, 0, 18, 0}}},
      {"a slot exactly the minimum is kept",
       {busy("a", day(10), day(11))},
       60,
       {{9, 0, 10, 0}, {11, 0, 18, 0}}},
      {"overlapping meetings merge",
       {busy("b", day(10, 30), day(12)), busy("a", day(10), day(11))},
       30,
       {{9, 0, 10, 0}, {12, 0, 18, 0}}},
      {"touching meetings merge",
       {busy("a", day(10), day(11)), busy("b", day(11), day(12))},
       30,
       {{9, 0, 10, 0}, {12, 0, 18, 0}}},
      {"a meeting from before the window pushes the start",
       {busy("a", day(7), day(9, 45))},
       30,
       {{9, 45, 18, 0}}},
      {"all-day and declined events are not busy", {allDay, declined}, 30, {{9, 0, 18, 0}}},
      {"tentative events are busy", {tentative}, 30, {{9, 0, 13, 0}, {14, 0, 18, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectSlots(*cal, run(row.events, row.minutes), 2027, 1, 13, row.expected);
  }
}

TEST_F(FreeTimeBerlin, RangeEdgesAndHours) {
  // The first slot starts at `from` itself and the last ends at `to`, unrounded.
  expectSlots(*cal, FreeTime::slots({}, day(10, 7), day(15), 30, 9, 18, *cal), 2027, 1, 13,
              {{10, 7, 15, 0}});
  // Hours are clamped to 0 ... 24.
  expectSlots(*cal, run({}, 30, -3, 30), 2027, 1, 13, {{0, 0, 24, 0}});
  // An end hour not after the start hour leaves the day without slots.
  EXPECT_TRUE(run({}, 1, 18, 9).empty());
  EXPECT_TRUE(run({}, 1, 12, 12).empty());
  // An empty or reversed range has no slots.
  EXPECT_TRUE(FreeTime::slots({}, day(12), day(12), 30, 9, 18, *cal).empty());
  EXPECT_TRUE(FreeTime::slots({}, day(12), day(9), 30, 9, 18, *cal).empty());
}

TEST_F(FreeTimeBerlin, WeekendsAreSkipped) {
  // 2027-01-16/17 are Saturday and Sunday.
  EXPECT_TRUE(
      FreeTime::slots({}, wall(*cal, 2027, 1, 16, 0), wall(*cal, 2027, 1, 18, 0), 30, 9, 18, *cal)
          .empty());
  // Friday to Monday: two working days.
  const auto slots =
      FreeTime::slots({}, wall(*cal, 2027, 1, 15, 0), wall(*cal, 2027, 1, 19, 0), 30, 9, 18, *cal);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].start, wall(*cal, 2027, 1, 15, 9));
  EXPECT_EQ(slots[1].start, wall(*cal, 2027, 1, 18, 9));
  EXPECT_EQ(slots[1].end, wall(*cal, 2027, 1, 18, 18));
}

TEST_F(FreeTimeBerlin, LimitsProtectTheSearch) {
  // Longer than 366 days is refused; exactly 366 days is searched.
  const Date from = day(0);
  EXPECT_THROW(
      {
        try {
          (void)FreeTime::slots({}, from, addSeconds(from, 366 * 86400.0 + 1), 30, 9, 18, *cal);
        } catch (const WorkspaceError& e) {
          EXPECT_STREQ(e.what(), "Invalid: the range is longer than 366 days");
          throw;
        }
      },
      WorkspaceError);
  const auto year = FreeTime::slots({}, from, addSeconds(from, 366 * 86400.0), 30, 9, 18, *cal);
  EXPECT_GT(year.size(), 250u);
  // Many small gaps stop at the cap; a smaller limit stops earlier.
  std::vector<Event> events;
  for (int i = 0; i < 9; ++i) {
    events.push_back(busy("e" + std::to_string(i), day(9, i * 6 + 1), day(9, i * 6 + 6)));
  }
  EXPECT_EQ(FreeTime::slots(events, from, addSeconds(from, 86400), 1, 9, 18, *cal, 3).size(), 3u);
  // Minutes far past any range are clamped, not overflowed: nothing is that long.
  EXPECT_TRUE(run({}, INT64_MAX).empty());
  // Below one minute counts as one minute.
  EXPECT_TRUE(run({busy("a", day(9), addSeconds(day(18), -30))}, 0).empty());
}

// A clock change on a working day: the working hours stay at their wall-clock hours. The
// locale's weekend is Friday and Saturday, so the Sunday of the change is a working day.
TEST(FreeTimeDst, WorkingHoursFollowTheWallClock) {
  const auto cal = calendarOf("America/New_York", "he_IL@calendar=gregorian");
  struct Row {
    const char* name;
    int month, day;  // 2027-03-14: clocks go forward 02:00 -> 03:00; 2027-11-07: back
    int startHour, endHour;
    std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> busy;  // wall times
    std::vector<Expected> expected;
    double lastEndSeconds;  // the last slot's length, to show the hour lost or gained
  };
  const std::vector<Row> rows{
      {"spring forward, working day", 3, 14, 9, 18, {}, {{9, 0, 18, 0}}, 9 * 3600},
      {"spring forward, whole day", 3, 14, 0, 24, {}, {{0, 0, 24, 0}}, 23 * 3600},
      {"spring forward, a meeting across the change",
       3,
       14,
       0,
       24,
       {{{1, 30}, {3, 30}}},
       {{0, 0, 1, 30}, {3, 30, 24, 0}},
       20.5 * 3600},
      {"fall back, working day", 11, 7, 9, 18, {}, {{9, 0, 18, 0}}, 9 * 3600},
      {"fall back, whole day", 11, 7, 0, 24, {}, {{0, 0, 24, 0}}, 25 * 3600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Event> events;
    for (const auto& [s, e] : row.busy)
      events.push_back(busy("m", wall(*cal, 2027, row.month, row.day, s.first, s.second),
                            wall(*cal, 2027, row.month, row.day, e.first, e.second)));
    const Date from = wall(*cal, 2027, row.month, row.day, 0);
    const Date to = wall(*cal, 2027, row.month, row.day + 1, 0);
    const auto slots = FreeTime::slots(events, from, to, 30, row.startHour, row.endHour, *cal);
    expectSlots(*cal, slots, 2027, row.month, row.day, row.expected);
    ASSERT_FALSE(slots.empty());
    EXPECT_DOUBLE_EQ(toSeconds(slots.back().end) - toSeconds(slots.back().start),
                     row.lastEndSeconds);
  }
  // Several days across the change: every working day has its 09:00 to 18:00.
  const auto week =
      FreeTime::slots({}, wall(*cal, 2027, 3, 11, 0), wall(*cal, 2027, 3, 17, 0), 30, 9, 18, *cal);
  // Thu 11, (Fri 12, Sat 13 weekend), Sun 14, Mon 15, Tue 16.
  ASSERT_EQ(week.size(), 4u);
  const int days[] = {11, 14, 15, 16};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(week[i].start, wall(*cal, 2027, 3, days[i], 9));
    EXPECT_EQ(week[i].end, wall(*cal, 2027, 3, days[i], 18));
  }
}

}  // namespace
}  // namespace norl
