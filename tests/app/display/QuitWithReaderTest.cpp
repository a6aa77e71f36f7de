// Quitting the program while a screen reader's client is attached: the windows and their views
// are torn down while the client still asks about them and follows their events.
#include <gtest/gtest.h>

#include <QQmlIncubationController>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "app/display/LiveDisplay.h"
#include "app/display/ScreenReader.h"
#include "app/shell/KeyRouter.h"
#include "app/shell/NorlApp.h"
#include "app/state/shell/UIState.h"
#include "app/support/AppFixture.h"
#include "app/support/WindowWalk.h"
#include "core/demo/DemoData.h"
#include "core/models/Conversation.h"

namespace norl {
namespace {

using test::LiveDisplay;
using test::ScreenReader;

class QuitWithAReader : public AppFixture {
 protected:
  QuitWithAReader() { clock.set(berlin(2026, 3, 25, 9, 18)); }
  void SetUp() override {
    if (!LiveDisplay::readerMissingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::readerMissingReason().toStdString();
  }
  void TearDown() override {
    shell.reset();
    KeyRouter::shared().install(nullptr, nullptr);
  }

  std::unique_ptr<NorlApp> shell;
};

// The program as launched (main window, every view made ahead, the settings window hidden), a
// conversation open, the reader attached; the owner marks it done and folds the list, then
// quits. The program tears its windows down as it does once its loop has ended (after Ctrl+Q or
// SIGTERM) without a crash, and both changes are kept.
TEST_F(QuitWithAReader, TearsTheWindowsDownAndKeepsWhatTheOwnerJustDid) {
  DemoData::seed(store, clock.now());
  makeEnv();
  shell = std::make_unique<NorlApp>(*env, false);
  shell->showMain();
  auto* window = qobject_cast<QQuickWindow*>(shell->mainWindow());
  ASSERT_TRUE(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWait));
  QSignalSpy warmed(shell.get(), &NorlApp::viewsWarmed);
  shell->warmUpViews();
  ASSERT_TRUE(warmed.wait(30000));
  std::string open;
  for (const auto& c : env->conversations())
    if (c.state == ConversationState::needsYou) open = c.id;
  ASSERT_FALSE(open.empty());
  env->go(Place::mail);
  env->select(open, true);
  walk::settle();

  ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  EXPECT_GT(reader.walked(), 50) << "the reader found next to nothing in the window";

  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, test::kEventWait));
  QTest::keyClick(window, 'e');
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        deliver();
        const auto c = store.get<Conversation>(open);
        return c && c->state == ConversationState::done;
      },
      test::kEventWait));
  env->ui()->setMailListCollapsed(true);
  walk::settle();
  // The reader hears the window as the owner works.
  EXPECT_TRUE(reader.waitFor([&] { return !reader.heard().empty(); }));

  shell.reset();
  KeyRouter::shared().install(nullptr, nullptr);
  env.reset();

  const auto done = store.get<Conversation>(open);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, ConversationState::done);
  QSettings layout(dir.filePath(QStringLiteral("layout.ini")), QSettings::IniFormat);
  EXPECT_TRUE(layout.value(QStringLiteral("mailListCollapsed")).toBool());
}

// A quit that lands while the views are being made ahead, a few milliseconds at a time, with
// the reader attached and following the window's events: the program goes at each point of the
// making without a crash.
TEST_F(QuitWithAReader, GoesWhileAViewIsHalfMade) {
  DemoData::seed(store, clock.now());
  makeEnv();
  ScreenReader reader;
  int halfMade = 0;
  for (int round = 1; round <= 80; ++round) {
    SCOPED_TRACE(round);
    shell = std::make_unique<NorlApp>(*env, false);
    shell->showMain();
    auto* window = qobject_cast<QQuickWindow*>(shell->mainWindow());
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWait));
    if (round == 1) {
      const QString attached = reader.attach();
      ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
    }
    QSignalSpy warmed(shell.get(), &NorlApp::viewsWarmed);
    shell->warmUpViews();
    // Until a view is being made; then a little longer each round, frames and the lists'
    // layouts running in between, as they do while the program starts: every 3 ms through the
    // first view's making, every 10 ms through the others'.
    const auto making = [&] {
      QQmlIncubationController* controller = shell->engine().incubationController();
      return warmed.isEmpty() && controller && controller->incubatingObjectCount() > 0;
    };
    ASSERT_TRUE(QTest::qWaitFor(making, 10000));
    QTest::qWait(round <= 40 ? 3 * round : 120 + 10 * (round - 40));
    if (making()) ++halfMade;
    shell.reset();
  }
  EXPECT_GE(halfMade, 10) << "the views were made before the quit came";
}

}  // namespace
}  // namespace norl
