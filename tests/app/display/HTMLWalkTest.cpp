// Moving from conversation to conversation with HTML bodies in the live window on a real display,
// as an owner reads mail with the keyboard: each move drops one body's web view and makes the
// next, sometimes while the last one still loads.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    return QTest::qWaitFor([&] { return loadedBody() != nullptr; }, test::kEventWait);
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

// A long conversation of HTML messages, unfolded, scrolled from end to end and back: the list
// drops the views that leave its reach and makes those that come near, often while their first
// load is still on its way. The web engine once delivered such a load's navigation to a view
// whose message view was gone, without the QML engine to answer it: a crash while scrolling, on
// leaving the conversation, or when the program ended.
TEST_F(HTMLWalk, ScrollingALongHTMLConversationUpAndDownThenLeavingIt) {
  ui().setPlaceText(QStringLiteral("mail"));
  ui().setMailFilterText(QStringLiteral("everything"));
  settle();
  std::optional<Message> last;
  for (const Conversation& c : env->conversations()) {
    if (!c.isVisibleInInbox()) continue;
    for (Message& m : store.all<Message>())
      if (m.conversationId == c.id && (!last || m.date < last->date)) last = m;
    if (last) break;
  }
  ASSERT_TRUE(last);
  // Forty earlier messages, each an HTML body a little taller than the window's notch.
  std::vector<Message> earlier;
  for (int i = 0; i < 40; ++i) {
    Message m = *last;
    m.id = last->id + "-earlier" + std::to_string(i);
    m.providerMessageId = m.id;
    m.messageIdHeader.reset();
    m.date = addSeconds(last->date, -3600.0 * (40 - i));
    std::string html = "<h3>Earlier " + std::to_string(i) + "</h3>";
    for (int p = 0; p < 4; ++p)
      html += "<p>" + std::string(bodies[(i + p) % std::size(bodies)]) + "</p>";
    m.bodyHTML = html;
    earlier.push_back(std::move(m));
  }
  store.saveAll(earlier);
  deliver();
  settle();
  env->openConversationById(QString::fromStdString(last->conversationId));
  ASSERT_TRUE(waitForBody()) << "the first body loads";
  ui().setShowEarlier(true);
  QQuickItem* scroll = find(QStringLiteral("conversationScroll"));
  ASSERT_TRUE(scroll);
  const auto num = [&](const char* name) { return scroll->property(name).toDouble(); };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return scroll->property("count").toInt() > 40 && num("contentHeight") > 4 * num("height");
      },
      test::kEventWait))
      << "the earlier messages unfold";

  const Watchdog watchdog(std::chrono::seconds(300), "scrolling a long HTML conversation");
  // Moves the list by `by`, within its ends (its length is an estimate until every view has
  // been made once, so it is read anew); whether it stands at the end it moved towards.
  const auto move = [&](double by) {
    const double top = num("originY");
    const double bottom = std::max(top, top + num("contentHeight") - num("height"));
    const double to = std::clamp(num("contentY") + by, top, bottom);
    scroll->setProperty("contentY", to);
    return to == (by > 0 ? bottom : top);
  };
  for (int trip = 0; trip < 6; ++trip) {
    SCOPED_TRACE(trip);
    const double way = trip % 2 == 0 ? 1 : -1;
    bool atEnd = false;
    for (int n = 0; n < 400 && !atEnd; ++n) {
      // A notch, or a fast stroke that passes views made on its way before they could start
      // loading: both moves come before the next pass of the event loop.
      atEnd = n % 2 == 0 ? move(way * 240) : move(way * num("height")) || move(way * num("height"));
      // The engine's tasks may run before the dropped views' deferred deletes, as they do in the
      // program's own loop when they were posted first.
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(atEnd) << "the list reaches its end";
  }
  EXPECT_TRUE(draws());
  // Leaving the conversation drops the views still shown.
  ui().setConversationOpen(false);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  drain();
  EXPECT_TRUE(draws());
}

}  // namespace
}  // namespace norl
