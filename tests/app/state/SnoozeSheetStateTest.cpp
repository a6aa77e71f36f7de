#include <gtest/gtest.h>

#include <QTimeZone>

#include "app/state/shell/SnoozeSheetState.h"

namespace norl {
namespace {

TEST(SnoozeSheetStateTest, StartsTwoDaysAheadAndRefusesThePast) {
  const QDateTime now(QDate(2026, 3, 28), QTime(15, 40), QTimeZone("Europe/Berlin"));
  // Across the spring clock change the time of day stays.
  EXPECT_EQ(SnoozeSheetState::initialDate(now),
            QDateTime(QDate(2026, 3, 30), QTime(15, 40), QTimeZone("Europe/Berlin")));
  EXPECT_TRUE(SnoozeSheetState::allows(now, now));
  EXPECT_TRUE(SnoozeSheetState::allows(now.addSecs(60), now));
  EXPECT_FALSE(SnoozeSheetState::allows(now.addSecs(-60), now));
  EXPECT_FALSE(SnoozeSheetState::allows(QDateTime(), now));
}

TEST(SnoozeSheetStateTest, DayHourAndMinuteChangeOnlyTheirPart) {
  SnoozeSheetState sheet;
  const QDateTime first = sheet.date();
  sheet.setHour(7);
  sheet.setMinute(45);
  sheet.setHour(24);  // out of range: ignored
  sheet.setDay(QDate(2030, 1, 31));
  sheet.shiftMonth(1);
  EXPECT_EQ(sheet.date().date(), QDate(2030, 2, 28));
  EXPECT_EQ(sheet.date().time(), QTime(7, 45));
  EXPECT_EQ(sheet.month(), 1);
  EXPECT_NE(sheet.date(), first);
  // Without an application state nothing is snoozed.
  EXPECT_FALSE(sheet.later());
}

}  // namespace
}  // namespace norl
