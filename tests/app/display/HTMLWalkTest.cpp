// Moving from conversation to conversation with HTML bodies in the live window on a real display,
// as an owner reads mail with the keyboard: each move drops one body's web view and makes the
// next, sometimes while the last one still loads.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/display/LiveDisplay.h"
#include "app/support/LiveWindow.h"
#include "core/models/Message.h"

namespace norl {
namespace {

using test::LiveDisplay;

// Ends the program with a message when the main thread does not come back in time: a window
// frozen in a teardown never returns to the test to fail it.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what)
      : thread_([limit, what](std::stop_token stop) {
          const auto end = std::chrono::steady_clock::now() + limit;
          while (!stop.stop_requested()) {
            if (std::chrono::steady_clock::now() > end) {
              std::fprintf(stderr, "The window stopped answering: %s\n", what);
              std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}

 private:
  std::jthread thread_;
};

class HTMLWalk : public LiveWindow {
 protected:
  void SetUp() override {
    if (!LiveDisplay::missingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::missingReason().toStdString();
    LiveWindow::SetUp();
    auto messages = store.all<Message>();
    int n = 0;
    for (Message& m : messages) m.bodyHTML = bodies[n++ % std::size(bodies)];
    store.saveAll(messages);
    deliver();
    settle();
  }

  // The open body's web view once it has finished loading its document.
  QQuickItem* loadedBody() {
    std::function<QQuickItem*(QQuickItem*)> walkDown = [&](QQuickItem* item) -> QQuickItem* {
      for (QQuickItem* child : item->childItems()) {
        if (child->objectName() == QLatin1String("bodyView") && child->isVisible() &&
            !child->property("loading").toBool() && child->property("loadProgress").toInt() == 100)
          return child;
        if (QQuickItem* found = walkDown(child)) return found;
      }
      return nullptr;
    };
    return walkDown(window.contentItem());
  }
  bool waitForBody() {
    return QTest::qWaitFor([&] { return loadedBody() != nullptr; }, 15000);
  }
  // The window still draws: a frame follows a request for one.
  bool draws() {
    QSignalSpy swapped(&window, &QQuickWindow::frameSwapped);
    window.update();
    return swapped.wait(5000);
  }

  static constexpr const char* bodies[] = {
      "<p>hello</p>",
      "<html><head><style>p{color:#333}</style></head><body><h1>Quarterly</h1>"
      "<table><tr><td>a</td><td>b</td></tr></table><p>Numbers inside.</p></body></html>",
      "<div style=\"font-family:sans-serif\"><p>Hi,</p><p>See you <b>Friday</b>.</p>"
      "<img src=\"https://images.example.net/banner.png\" width=\"600\" height=\"200\"></div>",
  };
};

// Thirty moves across the list, in both directions: some right after the last (its body still
// loading), some once the body has loaded. Each dropped web view once corrupted the heap (the web
// engine deletes a block under a wrong size, which jemalloc trusted): a crash or a frozen window
// within a few moves.
TEST_F(HTMLWalk, ThirtyMovesAcrossHTMLConversationsLeaveAWorkingWindow) {
  ui().setPlaceText(QStringLiteral("mail"));
  ui().setMailFilterText(QStringLiteral("everything"));
  settle();
  std::string first;
  for (const Conversation& c : env->conversations())
    if (c.isVisibleInInbox()) {
      first = c.id;
      break;
    }
  ASSERT_FALSE(first.empty());
  env->openConversationById(QString::fromStdString(first));
  ASSERT_TRUE(waitForBody()) << "the first body loads";

  const Watchdog watchdog(std::chrono::seconds(240), "moving between HTML conversations");
  for (int move = 0; move < 30; ++move) {
    SCOPED_TRACE(move);
    // Five forward, three back, and so on: over the list and back without reaching an end.
    env->moveSelection(move % 8 < 5 ? 1 : -1);
    settle();
    if (move % 3 == 2)
      ASSERT_TRUE(waitForBody()) << "the body of " << ui().selectedConversationId().value_or("");
    else if (move % 3 == 1)
      drain();
  }
  ASSERT_TRUE(waitForBody()) << "the last body loads";
  EXPECT_TRUE(draws());
  EXPECT_TRUE(ui().conversationOpen());
}

}  // namespace
}  // namespace norl
