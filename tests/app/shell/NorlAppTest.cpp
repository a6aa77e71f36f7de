#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/shell/NorlApp.h"
#include "app/support/AppFixture.h"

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

}  // namespace
}  // namespace norl
