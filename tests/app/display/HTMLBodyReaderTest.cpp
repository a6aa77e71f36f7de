// An HTML message body as a screen reader finds it through the desktop's accessibility bus: a
// document named after its sender whose headings, paragraphs and links the reader can walk, with
// the body's scripts still off and its remote content still blocked.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "app/display/LiveDisplay.h"
#include "app/display/ScreenReader.h"
#include "app/support/LiveWindow.h"
#include "core/models/Message.h"

namespace norl {
namespace {

using test::folded;
using test::Heard;
using test::LiveDisplay;

class HTMLBodyReader : public LiveWindow {
 protected:
  void SetUp() override {
    if (!LiveDisplay::readerMissingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::readerMissingReason().toStdString();
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost));
    LiveWindow::SetUp();
    window.setPosition(0, 0);
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, test::kEventWait));
    const std::string image = "http://127.0.0.1:" + std::to_string(remote.serverPort()) + "/p.png";
    auto messages = store.all<Message>();
    for (Message& m : messages)
      m.bodyHTML =
          "<title>Newsletter</title><h2>Quarterly figures</h2>"
          "<p>The numbers are in and they look good.</p>"
          "<p>Read the <a href=\"https://example.net/report\">full report</a> today.</p>"
          "<img src=\"" +
          image +
          "\" alt=\"\" width=\"20\" height=\"20\">"
          "<script>document.body.textContent = 'A script ran';</script>";
    store.saveAll(messages);
    deliver();
    settle();
    ui().setPlaceText(QStringLiteral("mail"));
    settle();
  }

  // The open body's web view once the web engine has handed its page's tree to the window's.
  QQuickItem* walkableBody() {
    QQuickItem* found = nullptr;
    const bool walkable = QTest::qWaitFor(
        [&] {
          found = walk::findWhere(window, [](QQuickItem* item) {
            return item->objectName() == QLatin1String("bodyView") &&
                   item->property("loadProgress").toInt() == 100;
          });
          QAccessibleInterface* view =
              found ? QAccessible::queryAccessibleInterface(found) : nullptr;
          return view && view->childCount() > 0 && view->child(0)->childCount() > 0;
        },
        test::kEventWait);
    return walkable ? found : nullptr;
  }
  // The window still draws: a frame follows a request for one.
  bool draws() {
    QSignalSpy swapped(&window, &QQuickWindow::frameSwapped);
    window.update();
    return swapped.wait(5000);
  }
  std::vector<QString> needsYou() {
    std::vector<QString> ids;
    for (const auto& c : env->conversations())
      if (c.state == ConversationState::needsYou) ids.push_back(QString::fromStdString(c.id));
    return ids;
  }

  // Stands where the body's image would be fetched from; nothing may ever connect.
  QTcpServer remote;
};

TEST_F(HTMLBodyReader, TheBodyIsADocumentTheReaderWalks) {
  env->selectConversation(firstNeedsYou(), true);
  settle();
  ASSERT_TRUE(walkableBody()) << "the body's page never reached the window's accessibility tree";

  QString error;
  const std::optional<Heard> root = test::ScreenReader::tree(&error);
  ASSERT_TRUE(root) << error.toStdString();
  const Heard* document = root->first([](const Heard& h) {
    return h.role.startsWith(QLatin1String("document")) &&
           h.first([](const Heard& in) { return in.role == QLatin1String("heading"); });
  });
  ASSERT_TRUE(document) << "no document with the body's text";
  EXPECT_TRUE(document->has("showing")) << document->say();
  // Named by whose message it is, not by the title the mail carries.
  QStringList senders;
  for (const Message& m : store.all<Message>())
    if (QString::fromStdString(m.conversationId) == firstNeedsYou() && !m.isFromMe)
      senders << QString::fromStdString(m.from.email);
  EXPECT_TRUE(senders.contains(document->name)) << document->say() << " is not named by its sender";

  QStringList words;
  document->each([&](const Heard& h) {
    if (!h.name.isEmpty()) words << folded(h.name);
    if (!h.text.isEmpty()) words << folded(h.text);
    if (h.has("focusable") && folded(h.name).isEmpty())
      ADD_FAILURE() << "a control of the body without a name: " << h.say();
  });
  const QString all = words.join(QLatin1Char(' '));
  for (const char* said : {"Quarterly figures", "The numbers are in and they look good."})
    EXPECT_TRUE(all.contains(QLatin1String(said))) << "the reader cannot read \"" << said << "\"";
  EXPECT_TRUE(document->first([](const Heard& h) {
    return h.role == QLatin1String("heading") && folded(h.name) == u"Quarterly figures";
  })) << "the heading is not a heading";
  EXPECT_TRUE(document->first([](const Heard& h) {
    return h.role == QLatin1String("link") && folded(h.name) == u"full report";
  })) << "the link is not a link named by its text";
  // Reading the body neither ran its script nor fetched its image.
  EXPECT_FALSE(all.contains(QLatin1String("A script ran")));
  EXPECT_FALSE(remote.hasPendingConnections()) << "the body fetched its remote image";
}

// A reader following the window while the owner moves between HTML conversations: each move
// drops a body whose page the reader may still be reading.
TEST_F(HTMLBodyReader, MovingBetweenBodiesWhileTheReaderFollows) {
  test::ScreenReader reader;
  ASSERT_EQ(reader.attach(), QString());
  const std::vector<QString> ids = needsYou();
  ASSERT_GE(ids.size(), 3u);
  for (int move = 0; move < 4; ++move) {
    env->selectConversation(ids[move % 3], true);
    settle();
    EXPECT_TRUE(walkableBody()) << "move " << move << ": the body is not in the tree";
  }
  (void)reader.waitFor([&] { return !reader.heard().empty(); });
  EXPECT_FALSE(reader.heard().empty()) << "the reader heard nothing";
  EXPECT_TRUE(draws()) << "the window stopped drawing";
  EXPECT_FALSE(remote.hasPendingConnections()) << "a body fetched its remote image";
  // The window's views go, the bodies' pages with them, while the reader still follows and asks
  // about what it hears.
  const size_t before = reader.heard().size();
  view.reset();
  drain();
  (void)reader.waitFor([&] { return reader.heard().size() > before; }, test::kEventWait);
  EXPECT_TRUE(draws()) << "the window stopped drawing once its views were gone";
}

}  // namespace
}  // namespace norl
