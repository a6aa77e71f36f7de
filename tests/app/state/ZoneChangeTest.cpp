// The owner's laptop travels while Norl runs: the system's zone link is re-pointed and the window,
// the snooze presets and the labels follow at the clock's next tick.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimeZone>

#include "app/state/calendar/CalendarScreen.h"
#include "app/state/shell/UIState.h"
#include "app/state/today/TodayState.h"
#include "app/support/AppFixture.h"
#include "core/support/ZoneLink.h"

namespace norl {
namespace {

Date wallIn(const char* zone, int y, int mo, int d, int h, int mi) {
  const QDateTime t(QDate(y, mo, d), QTime(h, mi), QTimeZone(zone));
  return dateFromSeconds(static_cast<double>(t.toSecsSinceEpoch()));
}
Date newYork(int y, int mo, int d, int h, int mi) {
  return wallIn("America/New_York", y, mo, d, h, mi);
}
Date tokyo(int y, int mo, int d, int h, int mi) {
  return wallIn("Asia/Tokyo", y, mo, d, h, mi);
}

class ZoneChangeTest : public AppFixture {
 protected:
  std::vector<std::pair<QString, Date>> presets() {
    std::vector<std::pair<QString, Date>> out;
    for (const auto& o : env->snoozeOptions()) out.emplace_back(o.label, o.date);
    return out;
  }
  QString timeLabel(Date date) { return env->timeLabel(UIState::toDateTime(date)); }
};

TEST_F(ZoneChangeTest, BerlinToNewYorkToTokyo) {
  testing::ZoneLink zone("Europe/Berlin");
  // Wednesday 15 July 2026, 21:30 in Berlin: 15:30 in New York, Thursday 04:30 in Tokyo.
  clock.set(berlin(2026, 7, 15, 21, 30));
  makeEnv();
  TodayState today;
  today.setEnv(env.get());
  CalendarScreen calendar;
  calendar.setEnv(env.get());
  const Date mail = berlin(2026, 7, 15, 21, 0);
  EXPECT_EQ(today.greeting(), "Good evening");
  EXPECT_EQ(calendar.nowText(), "21:30");
  EXPECT_EQ(timeLabel(mail), "21:00");
  EXPECT_EQ(presets(),
            (std::vector<std::pair<QString, Date>>{{"Tomorrow 9:00", berlin(2026, 7, 16, 9, 0)},
                                                   {"Monday 9:00", berlin(2026, 7, 20, 9, 0)}}));

  QSignalSpy day(&today, &TodayState::dayChanged);
  QSignalSpy line(&calendar, &CalendarScreen::nowTextChanged);
  env->tick();
  EXPECT_EQ(line.count(), 0) << "nothing moved yet";

  zone.moveTo("America/New_York");
  env->tick();
  EXPECT_GE(day.count(), 1);
  EXPECT_EQ(line.count(), 1);
  EXPECT_EQ(today.greeting(), "Good afternoon");
  EXPECT_EQ(calendar.nowText(), "15:30");
  EXPECT_EQ(timeLabel(mail), "15:00");
  EXPECT_EQ(presets(),
            (std::vector<std::pair<QString, Date>>{{"Later today", newYork(2026, 7, 15, 18, 30)},
                                                   {"Tomorrow 9:00", newYork(2026, 7, 16, 9, 0)},
                                                   {"Monday 9:00", newYork(2026, 7, 20, 9, 0)}}));

  // The snooze panel opened before the clock's next look already offers Tokyo's times, and the
  // window still hears of the move.
  zone.moveTo("Asia/Tokyo");
  EXPECT_EQ(presets(),
            (std::vector<std::pair<QString, Date>>{{"Later today", tokyo(2026, 7, 16, 7, 30)},
                                                   {"Tomorrow 9:00", tokyo(2026, 7, 17, 9, 0)},
                                                   {"Monday 9:00", tokyo(2026, 7, 20, 9, 0)}}));
  env->tick();
  EXPECT_EQ(line.count(), 2);
  EXPECT_EQ(calendar.nowText(), "4:30");
  EXPECT_EQ(today.greeting(), "Good evening");
  EXPECT_EQ(timeLabel(mail), "4:00");
}

}  // namespace
}  // namespace norl
