// Command-Return in the program's own window, pressed on the real keyboard of a display: it sends
// what the owner is writing where they write it (New message, the reply field), once per press,
// and never something that waits behind the sheet.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "app/display/LiveDisplay.h"
#include "app/shell/KeyRouter.h"
#include "app/shell/NorlApp.h"
#include "app/state/shell/UIState.h"
#include "app/support/AppFixture.h"
#include "app/support/WindowWalk.h"
#include "core/demo/DemoData.h"
#include "core/models/Conversation.h"
#include "core/models/OutboxItem.h"

namespace norl {
namespace {

using test::kEventWait;
using test::KeysThrough;
using test::LiveDisplay;

class SendKey : public AppFixture {
 protected:
  SendKey() { clock.set(berlin(2026, 3, 25, 9, 18)); }
  void SetUp() override {
    if (!LiveDisplay::missingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::missingReason().toStdString();
    DemoData::seed(store, clock.now());
    makeEnv();
    shell = std::make_unique<NorlApp>(*env, false);
    shell->showMain();
    window = qobject_cast<QQuickWindow*>(shell->mainWindow());
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, kEventWait));
    window->installEventFilter(&through);
    walk::settle();
  }
  void TearDown() override {
    if (window) window->removeEventFilter(&through);
    shell.reset();
    KeyRouter::shared().install(nullptr, nullptr);
  }

  // Keys as the X server sends them (xdotool's names: one key, or keys with "+"), waited for
  // until the window has had their releases.
  void press(const char* key) { send({QStringLiteral("key"), QLatin1String(key)}, 1); }
  void type(const char* text) {
    send({QStringLiteral("type"), QLatin1String(text)}, static_cast<int>(strlen(text)));
  }
  void send(const QStringList& arguments, int keys) {
    const int until = through.released + keys;
    ASSERT_TRUE(LiveDisplay::xdotool(arguments));
    ASSERT_TRUE(QTest::qWaitFor([&] { return through.released >= until; }, kEventWait))
        << arguments.join(QLatin1Char(' ')).toStdString() << " never reached the window";
    walk::settle();
  }
  // Moves the keyboard on by Tab until it reaches the item (at most 12 stops).
  bool tabTo(QQuickItem* item) {
    for (int i = 0; i < 12 && !walk::hasFocusIn(*window, item); ++i) {
      press("Tab");
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return walk::hasFocusIn(*window, item);
  }
  size_t outboxCount() { return store.all<OutboxItem>().size(); }
  QQuickItem* waitFor(const QString& name) {
    QQuickItem* found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = walk::find(*window, name)) != nullptr; },
                          test::kEventWait);
    walk::settle();
    return found;
  }
  std::string firstNeedsYou() {
    for (const auto& c : env->conversations())
      if (c.state == ConversationState::needsYou) return c.id;
    return {};
  }

  // Opens the first conversation of the owner's turn with its reply field, the keyboard in it.
  void startAReply() {
    const std::string id = firstNeedsYou();
    ASSERT_FALSE(id.empty());
    env->goTo(QStringLiteral("mail"));
    env->selectConversation(QString::fromStdString(id), true);
    env->ui()->setComposer(ComposerMode::reply);
    QQuickItem* reply = waitFor(QStringLiteral("replyField"));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return walk::hasFocusIn(*window, reply); }, test::kEventWait));
  }

  std::unique_ptr<NorlApp> shell;
  QQuickWindow* window = nullptr;
  KeysThrough through;
};

// With the keyboard in the message text, Command-Return sends the new message once and closes
// the sheet; a reply being written behind the sheet stays where it is.
TEST_F(SendKey, SendsTheNewMessageFromItsText) {
  ASSERT_NO_FATAL_FAILURE(startAReply());
  type("Not finished");
  const size_t before = outboxCount();

  ASSERT_NO_FATAL_FAILURE(press("ctrl+n"));
  ASSERT_TRUE(env->ui()->showNewMessage());
  QQuickItem* to = waitFor(QStringLiteral("toField"));
  QQuickItem* body = waitFor(QStringLiteral("bodyField"));
  ASSERT_TRUE(to && body);
  ASSERT_TRUE(QTest::qWaitFor([&] { return walk::hasFocusIn(*window, to); }, test::kEventWait))
      << "the sheet opened without the keyboard in To";
  type("sam@example.org");
  ASSERT_TRUE(tabTo(body)) << "Tab never reached the message text";
  type("See you at nine.");
  ASSERT_NO_FATAL_FAILURE(press("ctrl+Return"));

  EXPECT_TRUE(QTest::qWaitFor([&] { return !env->ui()->showNewMessage(); }, test::kEventWait))
      << "Command-Return in the message text did not send it";
  EXPECT_EQ(outboxCount(), before + 1) << "one press, one message";
  int fromSheet = 0;
  for (const auto& item : store.all<OutboxItem>())
    fromSheet += !item.draft.conversationId && item.draft.body == "See you at nine.";
  EXPECT_EQ(fromSheet, 1) << "the message written in the sheet is not what left";
  EXPECT_EQ(env->ui()->composer(), ComposerMode::reply) << "the reply behind the sheet left";
  EXPECT_EQ(env->ui()->replyText().toStdString(), "Not finished");
}

// In the reply field Command-Return sends the reply; pressed again, it sends nothing more.
TEST_F(SendKey, SendsTheReplyOnce) {
  ASSERT_NO_FATAL_FAILURE(startAReply());
  const size_t before = outboxCount();

  type("Thanks, that works.");
  ASSERT_NO_FATAL_FAILURE(press("ctrl+Return"));
  EXPECT_EQ(outboxCount(), before + 1) << "Command-Return in the reply field did not send it";
  EXPECT_EQ(env->ui()->composer(), ComposerMode::resting);
  ASSERT_NO_FATAL_FAILURE(press("ctrl+Return"));
  EXPECT_EQ(outboxCount(), before + 1) << "a second press sent again";
}

// An input method still composing when Command-Return comes (pinyin's letters not yet chosen):
// what the owner sees in the field is what leaves, the composition committed first, once.
TEST_F(SendKey, SendsWhatTheInputMethodStillComposes) {
  ASSERT_NO_FATAL_FAILURE(startAReply());
  const size_t before = outboxCount();
  std::set<std::string> earlier;
  for (const auto& item : store.all<OutboxItem>()) earlier.insert(item.id);
  type("Thanks, ");
  QObject* field = QGuiApplication::focusObject();
  ASSERT_TRUE(field);
  // As an input method shows its composition: in the field, underlined, not yet its text.
  QInputMethodEvent composing(QStringLiteral("\u4F60\u597D"), {});
  QCoreApplication::sendEvent(field, &composing);
  ASSERT_EQ(field->property("preeditText").toString(), QStringLiteral("\u4F60\u597D"));
  ASSERT_NO_FATAL_FAILURE(press("ctrl+Return"));
  ASSERT_EQ(outboxCount(), before + 1) << "Command-Return while composing sent nothing";
  std::string sent;
  for (const auto& item : store.all<OutboxItem>())
    if (!earlier.contains(item.id)) sent = item.draft.body;
  EXPECT_EQ(sent, "Thanks, \u4F60\u597D") << "the composition shown did not leave with the text";
  EXPECT_EQ(field->property("preeditText").toString(), QString()) << "the composition stays";
}

}  // namespace
}  // namespace norl
