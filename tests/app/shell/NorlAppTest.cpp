#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

#include "app/shell/NorlApp.h"
#include "app/state/settings/SettingsModels.h"
#include "app/state/shared/AppContext.h"
#include "app/state/shell/UIState.h"
#include "app/support/AppFixture.h"
#include "core/demo/DemoData.h"

namespace norl {
namespace {

class NorlAppTest : public AppFixture {};

// The root view sits in the window's content area below the menu bar; closing the main window
// of a normal launch only hides it, and showing it again brings the same window back.
TEST_F(NorlAppTest, MainWindowHostsTheRootViewAndHidesOnClose) {
  AppEnvironment& app = makeEnv();
  NorlApp shell(app, false);
  shell.showMain();
  auto* window = qobject_cast<QQuickWindow*>(shell.mainWindow());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), QStringLiteral("Norl"));
  EXPECT_EQ(window->objectName(), QStringLiteral("main"));
  EXPECT_TRUE(window->property("menuBar").value<QObject*>());
  auto* area = window->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(area, nullptr);
  QQuickItem* root = nullptr;
  for (QQuickItem* child : area->childItems())
    if (QString::fromLatin1(child->metaObject()->className()).startsWith("RootView")) root = child;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->width(), area->width());
  EXPECT_TRUE(window->isVisible());

  QCloseEvent close;
  QCoreApplication::sendEvent(window, &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_FALSE(window->isVisible());
  shell.showMain();
  EXPECT_EQ(shell.mainWindow(), window);
  EXPECT_TRUE(window->isVisible());

  shell.showSettings();
  EXPECT_TRUE(shell.mainWindow()->isVisible());
}

// The settings window, shown or not, if one was made.
QWindow* settingsWindowOf() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == QStringLiteral("settings")) return w;
  return nullptr;
}

// The sidebar's Settings button and Today's agent line ask for the settings window through the
// views' shared context, as the menu's Settings… does through the main window: it shows, on the
// page they chose.
TEST_F(NorlAppTest, SettingsAskedFromAViewShowTheSettingsWindow) {
  AppEnvironment& app = makeEnv();
  AppContext::shared().setEnv(&app);
  NorlApp shell(app, false);
  shell.showMain();
  app.ui()->setSettingsTab(SettingsTab::agents);
  AppContext::shared().openSettings();
  QWindow* settings = settingsWindowOf();
  ASSERT_NE(settings, nullptr) << "no settings window was made";
  EXPECT_TRUE(settings->isVisible());
  AppContext::shared().setEnv(nullptr);
}

// The settings window has no menu of its own: Ctrl+W closes it and Ctrl+Q asks the program to
// quit, as the main window's menu does.
TEST_F(NorlAppTest, SettingsWindowClosesAndQuitsByKeys) {
  AppEnvironment& app = makeEnv();
  NorlApp shell(app, false);
  shell.showMain();
  shell.showSettings();
  auto* settings = qobject_cast<QQuickWindow*>(settingsWindowOf());
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
  QTest::keyClick(settings, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(settings->isVisible());
  EXPECT_TRUE(shell.mainWindow()->isVisible());

  shell.showSettings();
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
  QSignalSpy quit(settings, SIGNAL(quitRequested()));
  QTest::keyClick(settings, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quit.count(), 1);
}

// How many of each named item the window holds now.
std::map<QString, int> namedIn(QQuickItem* item) {
  std::map<QString, int> out;
  const std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (!i->objectName().isEmpty()) ++out[i->objectName()];
    for (QQuickItem* child : i->childItems()) walk(child);
  };
  walk(item);
  return out;
}

// After launch the views not shown yet are made out of sight. The mail place and the settings
// content are made; the calendar, gone to while its copy is there, is there only once, for real,
// from the next frame on; the keyboard focus never lies in a view out of sight; and afterwards
// the main window holds what it held, with the owner's place and selection untouched, while the
// settings content waits in its own window, hidden, which Settings then shows.
TEST_F(NorlAppTest, ViewsMadeAheadLeaveTheWindowAsItWas) {
  DemoData::seed(store, clock.now());
  AppEnvironment& app = makeEnv();
  ASSERT_FALSE(app.ui()->firstRunActive());
  NorlApp shell(app, false);
  shell.showMain();
  auto* window = qobject_cast<QQuickWindow*>(shell.mainWindow());
  ASSERT_NE(window, nullptr);
  QSignalSpy firstFrame(window, &QQuickWindow::frameSwapped);
  ASSERT_TRUE(firstFrame.wait(10000));
  auto* area = window->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(area, nullptr);
  const QList<QQuickItem*> children = area->childItems();
  const auto selected = app.ui()->selectedConversationId();
  // The mail place, the calendar's card and the settings page, by their names.
  const QString mail = QStringLiteral("mailView"), calendar = QStringLiteral("calendarContent"),
                settings = QStringLiteral("settingsPage");

  std::map<QString, int> most;
  bool wentToCalendar = false, focusOutOfSight = false;
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
    for (const auto& [name, n] : namedIn(window->contentItem()))
      most[name] = std::max(most[name], n);
    if (QQuickItem* focus = window->activeFocusItem(); focus && !focus->isVisible())
      focusOutOfSight = true;
    if (most[calendar] > 0 && !wentToCalendar) {
      wentToCalendar = true;
      QTimer::singleShot(0, window, [&app] { app.go(Place::calendar); });
    }
  });
  QSignalSpy warmed(&shell, &NorlApp::viewsWarmed);
  shell.warmUpViews();
  ASSERT_TRUE(warmed.wait(20000));

  EXPECT_TRUE(wentToCalendar);
  EXPECT_EQ(most[mail], 1);
  EXPECT_EQ(most[settings], 1);
  EXPECT_EQ(most[calendar], 1);
  EXPECT_FALSE(focusOutOfSight);
  EXPECT_EQ(area->childItems(), children);
  auto after = namedIn(window->contentItem());
  EXPECT_EQ(after[mail], 0);
  EXPECT_EQ(after[settings], 0);
  EXPECT_EQ(after[calendar], 1);
  EXPECT_EQ(app.ui()->place(), Place::calendar);
  EXPECT_EQ(app.ui()->selectedConversationId(), selected);

  QWindow* settingsWindow = settingsWindowOf();
  ASSERT_NE(settingsWindow, nullptr);
  EXPECT_FALSE(settingsWindow->isVisible());
  auto* quick = qobject_cast<QQuickWindow*>(settingsWindow);
  ASSERT_NE(quick, nullptr);
  EXPECT_EQ(namedIn(quick->contentItem())[settings], 1);
  shell.showSettings();
  EXPECT_EQ(settingsWindowOf(), settingsWindow);
  EXPECT_TRUE(settingsWindow->isVisible());
  EXPECT_EQ(namedIn(quick->contentItem())[settings], 1);
}

// A hidden settings window, made ahead or closed, follows no reload: its helpers catch up once
// when it shows, and follow every change while it is shown.
TEST_F(NorlAppTest, HiddenSettingsFollowNoReloadUntilShown) {
  DemoData::seed(store, clock.now());
  AppEnvironment& app = makeEnv();
  NorlApp shell(app, false);
  shell.showMain();
  QSignalSpy warmed(&shell, &NorlApp::viewsWarmed);
  shell.warmUpViews();
  ASSERT_TRUE(warmed.wait(20000));
  QWindow* window = settingsWindowOf();
  ASSERT_NE(window, nullptr);
  const QList<SettingsModelBase*> helpers = window->findChildren<SettingsModelBase*>();
  ASSERT_GE(helpers.size(), 2);  // the frame's and the page's
  const auto revisions = [&] {
    std::vector<int> out;
    for (SettingsModelBase* h : helpers) out.push_back(h->revision());
    return out;
  };
  const auto steppedBy = [&](const std::vector<int>& before) {
    std::vector<int> out;
    const auto now = revisions();
    for (size_t i = 0; i < now.size(); ++i) out.push_back(now[i] - before[i]);
    return out;
  };
  const std::vector<int> none(helpers.size(), 0), once(helpers.size(), 1);

  auto before = revisions();
  app.reload();
  app.reload();
  EXPECT_EQ(steppedBy(before), none) << "hidden, made ahead";
  shell.showSettings();
  EXPECT_EQ(steppedBy(before), once) << "caught up as it shows";

  before = revisions();
  shell.showSettings();
  EXPECT_EQ(steppedBy(before), none) << "shown again with nothing new";
  app.reload();
  for (int step : steppedBy(before)) EXPECT_GE(step, 1) << "shown";

  QCloseEvent close;
  QCoreApplication::sendEvent(window, &close);
  ASSERT_FALSE(window->isVisible());
  before = revisions();
  app.reload();
  EXPECT_EQ(steppedBy(before), none) << "closed";
  shell.showSettings();
  EXPECT_EQ(steppedBy(before), once) << "opened again";
}

// The main menu's shortcuts are reached from a layout without Latin letters (Russian alone): the
// key at the place of d shows the calendar's day, the key at the place of Ctrl+, opens Settings.
TEST_F(NorlAppTest, TheMenusShortcutsActFromALayoutWithoutLatinLetters) {
  AppEnvironment& app = makeEnv();
  app.ui()->setFirstRunActive(false);
  NorlApp shell(app, false);
  shell.showMain();
  QWindow* window = shell.mainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  const auto press = [&](int key, Qt::KeyboardModifiers mods, const QString& text, quint32 code) {
    QKeyEvent query(QEvent::ShortcutOverride, key, mods, code, 0, 0, text);
    query.ignore();
    QCoreApplication::sendEvent(window, &query);
    QKeyEvent down(QEvent::KeyPress, key, mods, code, 0, 0, text);
    QCoreApplication::sendEvent(window, &down);
  };
  press(0x414, Qt::NoModifier, QString::fromUtf8("\u0434"), 40);  // de, on d
  EXPECT_EQ(app.ui()->place(), Place::calendar);
  EXPECT_EQ(app.ui()->calendarMode(), CalendarMode::day);
  QSignalSpy settings(window, SIGNAL(settingsRequested()));
  press(0x411, Qt::ControlModifier, QString(), 59);  // be, on the comma
  EXPECT_EQ(settings.count(), 1);
}

}  // namespace
}  // namespace norl
