// The calendar's event panel on a real display, driven by the X server's own pointer events.
#include <gtest/gtest.h>

#include <QEvent>
#include <QQuickItem>
#include <QTest>

#include <functional>
#include <vector>

#include "app/display/LiveDisplay.h"
#include "app/support/LiveWindow.h"
#include "app/support/WindowWalk.h"

namespace norl {
namespace {

using test::LiveDisplay;

class EventPanelOnADisplay : public LiveWindow {
 protected:
  void SetUp() override {
    if (!LiveDisplay::missingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::missingReason().toStdString();
    LiveWindow::SetUp();
    window.setPosition(0, 0);
    window.requestActivate();
    settle();
  }

  // The calendar list's rows that show.
  std::vector<QQuickItem*> rows() {
    std::vector<QQuickItem*> found;
    std::function<void(QQuickItem*)> walkDown = [&](QQuickItem* item) {
      for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible()) continue;
        if (walk::isType(child, QStringLiteral("EventListRow")))
          found.push_back(child);
        else
          walkDown(child);
      }
    };
    walkDown(window.contentItem());
    return found;
  }
  // The list row whose box holds the point, other than the selected event's own.
  QQuickItem* rowAt(QPointF at, const QString& selected) {
    for (QQuickItem* row : rows())
      if (row->objectName() != QStringLiteral("row-") + selected &&
          row->mapRectToScene(row->boundingRect()).contains(at))
        return row;
    return nullptr;
  }
};

// What of the pointer has reached the window so far.
struct Arrivals : QObject {
  int moves = 0;
  int releases = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseMove) ++moves;
    if (e->type() == QEvent::MouseButtonRelease) ++releases;
    return false;
  }
};

// Resting on the panel's answer button lights nothing beneath the panel, and clicking it opens
// this event's answers without selecting the event beneath.
TEST_F(EventPanelOnADisplay, ItsButtonsKeepTheirHoverAndClicks) {
  ui().setPlaceText(QStringLiteral("calendar"));
  ui().setCalendarModeText(QStringLiteral("list"));
  settle();
  // An invitation whose panel lies over another event's row, with its answer button on that row.
  QStringList events;
  for (QQuickItem* row : rows()) events << row->objectName().mid(4);
  QString chosen;
  QQuickItem* answer = nullptr;
  QQuickItem* beneath = nullptr;
  QPointF at;
  for (const QString& id : events) {
    ui().setSelectedEventIdText(id);
    settle();
    answer = find(QStringLiteral("answerMenu"));
    if (!answer) continue;
    at = answer->mapToScene(QPointF(answer->width() / 2, answer->height() / 2));
    if ((beneath = rowAt(at, id))) {
      chosen = id;
      break;
    }
  }
  ASSERT_FALSE(chosen.isEmpty()) << "no invitation's answer button lies over another row";

  const auto rowHovered = [&] {
    for (QObject* handler : beneath->findChildren<QObject*>())
      if (handler->inherits("QQuickHoverHandler") && handler->property("hovered").toBool())
        return true;
    return false;
  };
  Arrivals arrivals;
  window.installEventFilter(&arrivals);
  const QPoint global = window.mapToGlobal(at.toPoint());

  ASSERT_TRUE(LiveDisplay::xdotool(
      {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return arrivals.moves > 0; }, test::kEventWait))
      << "the pointer never reached the window";
  QTest::qWait(50);
  settle();
  EXPECT_FALSE(rowHovered()) << "the row beneath the panel lights up";

  ASSERT_TRUE(LiveDisplay::xdotool({QStringLiteral("click"), QStringLiteral("1")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return arrivals.releases > 0; }, test::kEventWait))
      << "the click never reached the window";
  QTest::qWait(50);
  settle();
  EXPECT_EQ(ui().selectedEventIdText().toStdString(), chosen.toStdString())
      << "the click changed the selected event";
  QQuickItem* going = walk::findWhere(window, [](QQuickItem* item) {
    return walk::isType(item, QStringLiteral("NorlMenuItem")) &&
           item->property("text").toString() == QLatin1String("Going");
  });
  EXPECT_TRUE(going) << "the answers did not open";
  window.removeEventFilter(&arrivals);
}

}  // namespace
}  // namespace norl
