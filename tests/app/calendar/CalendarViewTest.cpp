#include <gtest/gtest.h>

#include <QDir>

#include "app/calendar/CalendarScene.h"
#include "app/state/CalendarScreen.h"

Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl {
namespace {

class CalendarViewTest : public CalendarScene {
 protected:
  void SetUp() override {
    account("acc");
    calendarOf("work", "acc", AccountColor::work);
    calendarOf("home", "acc", AccountColor::personal);
  }
};

TEST_F(CalendarViewTest, WeekShowsBlocksAndTheSelectedEventsPanel) {
  // Saturday 28 March 2026, 10:00 in Berlin.
  event("a", berlin(2026, 3, 25, 9, 0), berlin(2026, 3, 25, 11, 0));
  event("b", berlin(2026, 3, 25, 9, 30), berlin(2026, 3, 25, 10, 0), "home");
  event("c", berlin(2026, 3, 28, 11, 0), berlin(2026, 3, 28, 12, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  if (const char* out = getenv("NORL_CALENDAR_PNG0")) grab().save(QString::fromUtf8(out));
  EXPECT_TRUE(find(QStringLiteral("block-a")));
  EXPECT_TRUE(find(QStringLiteral("block-b")));
  EXPECT_FALSE(find(QStringLiteral("eventPanel"))->isVisible());

  env->ui()->setSelectedEventIdText(QStringLiteral("a"));
  settle();
  auto* panel = find(QStringLiteral("eventPanel"));
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->isVisible());
  if (const char* out = getenv("NORL_CALENDAR_PNG")) grab().save(QString::fromUtf8(out));
}

}  // namespace
}  // namespace norl
