/*
 * Drives the menu commands by string id and the tray icon by count, then checks what can be seen
 * from outside: titles, key sequences, ui() state and rendered pixels. Tests that run commands
 * first take an environment from mainView() and build MenuCommands on it. Settings changes go
 * through the store, and deliver() follows before the titles are read again. The start time,
 * shortcut and tray checks call static functions, so they need no MenuCommands or TrayIcon object.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QKeySequence>
#include <QSignalSpy>

#include "app/shell/MenuCommands.h"
#include "app/shell/TrayIcon.h"
#include "app/support/AppFixture.h"

namespace norl {
namespace {

class MenuCommandsTest : public AppFixture {
 protected:
  // The main view shows: without accounts the first run would, where the commands do nothing.
  AppEnvironment& mainView() {
    AppEnvironment& app = makeEnv();
    app.ui()->setFirstRunActive(false);
    return app;
  }
};

TEST_F(MenuCommandsTest, TitlesFollowTheState) {
  AppEnvironment& app = mainView();
  MenuCommands commands(app);
  // Attached before the first run(), since a spy records only signals emitted after its creation.
  QSignalSpy changed(&commands, &MenuCommands::menusChanged);
  EXPECT_EQ(commands.title("sidebar"), "Hide Sidebar");
  EXPECT_EQ(commands.title("conversationList"), "Hide Conversation List");
  EXPECT_EQ(commands.title("handOff"), "Hand to Claude");
  commands.run("sidebar");
  EXPECT_TRUE(app.ui()->sidebarCollapsed());
  EXPECT_EQ(commands.titles().value("sidebar").toString(), "Show Sidebar");
  // A lower bound, so one command may emit the signal more than once.
  EXPECT_GE(changed.count(), 1);
  commands.run("conversationList");
  EXPECT_EQ(commands.title("conversationList"), "Show Conversation List");

  store.updateSettings([](AppSettings& s) { s.handoff.client = AgentClient::codex; });
  deliver();
  EXPECT_EQ(commands.title("handOff"), "Hand to Codex");
  // Going back shows that the title follows the setting both ways, and that this client appears as
  // plain "Claude".
  store.updateSettings([](AppSettings& s) { s.handoff.client = AgentClient::claudeDesktop; });
  deliver();
  EXPECT_EQ(commands.title("handOff"), "Hand to Claude");
}

TEST_F(MenuCommandsTest, ShortcutsInThisDesktopsWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"newMessage", "Ctrl+N"},   {"undo", "Ctrl+Z"},          {"redo", "Ctrl+Shift+Z"},
      {"find", "Ctrl+K"},         {"sidebar", "Ctrl+Shift+S"}, {"conversationList", "Ctrl+Shift+L"},
      {"handOff", "Ctrl+J"},      {"send", "Ctrl+Return"},     {"newEvent", "Ctrl+Shift+E"},
      {"today", "1"},             {"next", "J"},               {"open", ""},
      {"moveToTheirTurn", ""},    {"previousRange", ""},
  };
  // Both sides are parsed into key sequences, so differences in spelling that Qt reads alike don't
  // fail the test.
  for (const auto& [id, keys] : cases)
    EXPECT_EQ(QKeySequence(MenuCommands::shortcut(id)), QKeySequence(QString::fromUtf8(keys))) << id;
}

TEST_F(MenuCommandsTest, GoAndCalendarCommands) {
  AppEnvironment& app = mainView();
  MenuCommands commands(app);
  commands.run("mail");
  EXPECT_EQ(app.ui()->place(), Place::mail);
  // Gives the week command a selection to clear; without it the check below could pass trivially.
  app.ui()->setSelectedEventId(std::string("e1"));
  commands.run("week");
  EXPECT_EQ(app.ui()->place(), Place::calendar);
  EXPECT_EQ(app.ui()->calendarMode(), CalendarMode::week);
  EXPECT_FALSE(app.ui()->selectedEventId());
  // Opens the snooze panel first, so that newMessage can be seen to close it.
  commands.run("later");
  EXPECT_TRUE(app.ui()->snoozeOpen());
  commands.run("newMessage");
  EXPECT_TRUE(app.ui()->showNewMessage());
  EXPECT_FALSE(app.ui()->snoozeOpen());
  // Nothing to act on: nothing happens.
  commands.run("moveToTheirTurn");
  commands.run("markUnread");
}

// The hour comes from present, the date from anchor, whose time of day has no effect: 09:40 on the
// 25th with the 27th shown gives 10:00 on the 27th. In the last case 01:10 leads to 02:00, which
// Berlin skips on 29 March 2026, so 03:00 is expected.
TEST(NewEventStartTest, TheNextHourAtMostTwentyTwoOnTheShownDay) {
  struct Case {
    const char* name;
    Date present;
    Date anchor;
    Date expected;
  } cases[] = {
      {"09:40 offers 10:00 on the shown day", berlin(2026, 11, 25, 9, 40),
       berlin(2026, 11, 27, 12, 0), berlin(2026, 11, 27, 10, 0)},
      {"21:10 offers 22:00", berlin(2026, 11, 25, 21, 10), berlin(2026, 11, 25, 0, 0),
       berlin(2026, 11, 25, 22, 0)},
      {"23:30 offers 22:00", berlin(2026, 11, 25, 23, 30), berlin(2026, 11, 25, 0, 0),
       berlin(2026, 11, 25, 22, 0)},
      {"the skipped hour becomes the next valid time", berlin(2026, 3, 27, 1, 10),
       berlin(2026, 3, 29, 12, 0), berlin(2026, 3, 29, 3, 0)},
  };
  for (const auto& c : cases) {
    auto start = MenuCommands::newEventStart(toSeconds(c.present), toSeconds(c.anchor));
    // Must stop here on an empty result, because the next line dereferences it.
    ASSERT_TRUE(start) << c.name;
    EXPECT_EQ(*start, toSeconds(c.expected)) << c.name;
  }
}

TEST(TrayIconTest, CountLine) {
  EXPECT_EQ(TrayIcon::countLine(0), "All clear");
  EXPECT_EQ(TrayIcon::countLine(1), "1 thing is your turn");
  EXPECT_EQ(TrayIcon::countLine(3), "3 things are your turn");
}

// The tray scales a wide icon down to its square: the count is drawn inside the square, its
// digits at least 7 of its 22 pixels high and never cut at an edge, however large the count.
TEST(TrayIconTest, CountIsReadableAtTheTraysSize) {
  EXPECT_EQ(TrayIcon::badgeText(7), "7");
  EXPECT_EQ(TrayIcon::badgeText(99), "99");
  EXPECT_EQ(TrayIcon::badgeText(2008), "99+");
  for (std::optional<int> count : {std::optional<int>{}, std::optional<int>{0}}) {
    const QImage plain = TrayIcon::icon(count);
    EXPECT_EQ(plain.size(), QSize(22, 22));
  }
  // One count for each label width: "5", "42" and "99+".
  for (int count : {5, 42, 2008}) {
    const QImage image = TrayIcon::icon(count);
    // The scan below reads columns and rows 0 to 21, so a wrong size must end the test first.
    ASSERT_EQ(image.size(), QSize(22, 22)) << count;
    // The digits are the white pixels of the badge.
    int top = 22, bottom = -1, left = 22, right = -1;
    for (int y = 0; y < 22; ++y)
      for (int x = 0; x < 22; ++x) {
        const QColor c = image.pixelColor(x, y);
        // Only nearly opaque, nearly white pixels count; darker blended edges are left out of the
        // measured box.
        if (c.alpha() > 200 && c.red() > 220 && c.green() > 200 && c.blue() > 200) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    // With no match, bottom keeps its starting value of -1.
    ASSERT_GE(bottom, 0) << count << ": no digits drawn";
    // Both end rows count, so rows 8 to 14 make 7.
    EXPECT_GE(bottom - top + 1, 7) << count;
    // A digit pixel in an outermost column, 0 or 21, is taken as a cut digit.
    EXPECT_GT(left, 0) << count << ": cut at the left";
    EXPECT_LT(right, 21) << count << ": cut at the right";
  }
}

}  // namespace
}  // namespace norl
