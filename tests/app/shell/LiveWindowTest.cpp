// A walk through the live main window, as an owner uses it: the sample workspace in a real window
// (offscreen), every sheet, panel and menu opened, asserting what it shows, where the keyboard
// is, that a click inside it stays inside, and that the screens follow a change an agent makes
// through the agent server behind the screen.
#include <gtest/gtest.h>
#include <stdio.h>

#include <QAccessible>
#include <QAnimationDriver>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJSValue>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agents/server/AgentServer.h"
#include "app/shell/ShellViews.h"
#include "app/state/settings/SettingsRules.h"
#include "app/state/shell/MainWindowRules.h"
#include "app/state/shell/UIState.h"
#include "app/state/today/TodayRowsModel.h"
#include "app/support/LiveWindow.h"
#include "app/support/WindowWalk.h"
#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Actor.h"
#include "core/models/AgentRecord.h"
#include "core/models/Conversation.h"
#include "core/models/Event.h"
#include "core/models/TodayItem.h"

namespace norl {
namespace {

std::string runShell(const std::string& command, int* status) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  *status = ::pclose(p);
  return output;
}

TEST_F(LiveWindow, NewMessageSheetShowsItsFieldsWithTheKeyboardInTo) {
  ui().setShowNewMessage(true);
  settle();
  for (const char* name : {"toField", "subjectField", "bodyField", "sendButton"}) {
    QQuickItem* field = find(QString::fromLatin1(name));
    ASSERT_TRUE(field) << name;
    EXPECT_GT(field->width(), 100) << name << " has a size";
    EXPECT_GT(field->height(), 10) << name;
  }
  QQuickItem* to = find(QStringLiteral("toField"));
  EXPECT_TRUE(hasFocusIn(to)) << "the keyboard starts in To";

  // A click on the sheet's own surface (beside the caption) keeps it open.
  QQuickItem* body = find(QStringLiteral("bodyField"));
  click(body, QPointF(body->width() / 2, body->height() + 30));
  EXPECT_TRUE(ui().showNewMessage());
  key(Qt::Key_Escape);
  EXPECT_FALSE(ui().showNewMessage());
}

TEST_F(LiveWindow, SnoozePanelOffersItsPresetsAndKeepsItsClicks) {
  ui().setPlaceText(QStringLiteral("mail"));
  env->select(firstNeedsYou().toStdString(), false);
  ui().setSnoozeOpen(true);
  settle();
  QQuickItem* pick = find(QStringLiteral("pickDate"));
  ASSERT_TRUE(pick);
  int presets = 0;
  for (QQuickItem* row : pick->parentItem()->childItems())
    if (row != pick && row->isVisible() &&
        QString::fromLatin1(row->metaObject()->className()).startsWith(QLatin1String("SnoozeRow")))
      ++presets;
  // 9:18 on a Wednesday: Later today, Tomorrow and Monday.
  EXPECT_EQ(presets, 3);
  // The panel's title is no button: a click there stays in the panel.
  click(pick->parentItem(), QPointF(20, 10));
  EXPECT_TRUE(ui().snoozeOpen());
}

TEST_F(LiveWindow, EventPanelKeepsItsClicks) {
  ui().setPlaceText(QStringLiteral("calendar"));
  ui().setCalendarModeText(QStringLiteral("week"));
  ui().setSelectedEventIdText(QStringLiteral("e-investor"));
  settle();
  QQuickItem* title = find(QStringLiteral("panelTitle"));
  ASSERT_TRUE(title);
  QQuickItem* panel = find(QStringLiteral("eventPanel"));
  ASSERT_TRUE(panel);
  // Its body, between the lines, and its title.
  click(panel, QPointF(panel->width() - 8, panel->height() - 8));
  EXPECT_EQ(ui().selectedEventIdText(), QStringLiteral("e-investor"));
  click(title, QPointF(4, title->height() / 2));
  EXPECT_EQ(ui().selectedEventIdText(), QStringLiteral("e-investor"));
}

// How far into the item's box, from its left edge, the first thing is drawn on the background
// (-1 when nothing is). The box is the item's own, not a text's bounding rectangle, which
// starts where its text does.
int inkStartIn(const QImage& shot, QQuickItem* item) {
  const QRect box =
      item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
  const QColor ground = shot.pixelColor(box.center().x(), box.top() - 3);
  for (int x = box.left(); x <= box.right(); ++x)
    for (int y = box.top(); y <= box.bottom(); ++y) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
              std::abs(c.blue() - ground.blue()) >
          120)
        return x - box.left();
    }
  return -1;
}

// A right-to-left sender and subject start in the same columns as every other row's: the row's
// texts keep their left alignment whatever their direction.
TEST_F(LiveWindow, RightToLeftSenderSitsInItsColumn) {
  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  std::vector<Conversation> shown;
  for (const auto& c : env->conversations())
    if (c.state == ConversationState::needsYou) shown.push_back(c);
  ASSERT_GE(shown.size(), 2u);
  Conversation rtl = shown[1];
  ASSERT_FALSE(rtl.participants.empty());
  // Nadia, and a subject in Hebrew ("meeting on Sunday"), both long enough to fill their column.
  rtl.participants[0].name =
      "\u0646\u0627\u062F\u064A\u0629 \u0627\u0644\u0639\u0644\u064A "
      "\u0627\u0644\u0645\u0646\u0635\u0648\u0631";
  rtl.subject =
      "\u05E4\u05D2\u05D9\u05E9\u05D4 \u05D1\u05D9\u05D5\u05DD \u05E8\u05D0\u05E9\u05D5\u05DF";
  store.save(rtl);
  deliver();
  settle();
  const QImage shot = window.grabWindow();
  const auto inkStart = [&](QQuickItem* item) { return inkStartIn(shot, item); };
  for (const Conversation& c : {shown[0], rtl}) {
    QQuickItem* row = find(QStringLiteral("row-") + QString::fromStdString(c.id));
    ASSERT_TRUE(row) << c.id;
    for (const char* part : {"name", "subject"}) {
      QQuickItem* text = nullptr;
      for (QQuickItem* child : row->findChildren<QQuickItem*>(QLatin1String(part)))
        if (child->isVisible()) text = child;
      ASSERT_TRUE(text) << c.id << " " << part;
      const int start = inkStart(text);
      EXPECT_GE(start, 0) << c.id << " " << part << " draws nothing";
      EXPECT_LE(start, 4) << c.id << " " << part << " starts away from its column";
    }
  }
}

// The same in Today's agenda and the calendar's list: a meeting with a Hebrew title and an
// Arabic guest starts its title and names in the columns of the others.
TEST_F(LiveWindow, RightToLeftMeetingSitsInItsColumns) {
  std::vector<Event> ahead;
  for (const Event& e : store.all<Event>())
    if (!e.isAllDay && e.start > clock.now() && e.start < addSeconds(clock.now(), 8 * 3600))
      ahead.push_back(e);
  std::sort(ahead.begin(), ahead.end(),
            [](const Event& x, const Event& y) { return x.start < y.start; });
  ASSERT_GE(ahead.size(), 2u) << "two meetings later today";
  Event rtl = ahead[1];
  rtl.title =
      "\u05E4\u05D2\u05D9\u05E9\u05EA \u05E6\u05D5\u05D5\u05EA "
      "\u05E9\u05D1\u05D5\u05E2\u05D9\u05EA";
  rtl.attendees = {
      {Person("\u0646\u0627\u062F\u064A\u0629 \u0627\u0644\u0639\u0644\u064A", "n@example.com"),
       InviteResponse::accepted, false},
      {Person("Ana Ruiz", "ana@example.com"), InviteResponse::accepted, false}};
  store.save(rtl);
  deliver();
  settle();

  // Each named text of the two rows starts at its box's left edge.
  const auto expectInColumns = [&](const char* where, const std::vector<QQuickItem*>& rows,
                                   std::initializer_list<const char*> parts) {
    const QImage shot = window.grabWindow();
    for (QQuickItem* row : rows)
      for (const char* part : parts) {
        QQuickItem* text = nullptr;
        for (QQuickItem* child : row->findChildren<QQuickItem*>(QLatin1String(part)))
          if (child->isVisible()) text = child;
        ASSERT_TRUE(text) << where << " " << part;
        const int start = inkStartIn(shot, text);
        EXPECT_GE(start, 0) << where << " " << part << " draws nothing";
        EXPECT_LE(start, 4) << where << " " << part << " of "
                            << text->property("text").toString().toStdString()
                            << " starts away from its column";
      }
  };

  ui().setPlaceText(QStringLiteral("today"));
  settle();
  std::vector<QQuickItem*> agenda;
  for (const Event& e : {ahead[0], rtl}) {
    QQuickItem* row = walk::findWhere(window, [&](QQuickItem* i) {
      return walk::isType(i, QStringLiteral("AgendaRow")) &&
             i->property("entry").toMap().value(QStringLiteral("id")).toString() ==
                 QString::fromStdString(e.id);
    });
    ASSERT_TRUE(row) << "agenda row of " << e.id;
    agenda.push_back(row);
  }
  expectInColumns("agenda", agenda, {"title"});

  ui().setPlaceText(QStringLiteral("calendar"));
  ui().setCalendarModeText(QStringLiteral("list"));
  settle();
  std::vector<QQuickItem*> list;
  for (const Event& e : {ahead[0], rtl}) {
    QQuickItem* row = find(QStringLiteral("row-") + QString::fromStdString(e.id));
    ASSERT_TRUE(row) << "list row of " << e.id;
    list.push_back(row);
  }
  expectInColumns("calendar list", list, {"title", "people"});
}

// What of a bar overlaps at the window's minimum size: any two of its controls (buttons, chips
// and texts, each counted whole) that cross, and any control that leaves the bar.
std::vector<std::string> overlapsIn(QQuickItem* bar) {
  std::vector<QQuickItem*> parts;
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (!child->isVisible() || child->width() <= 0 || child->height() <= 0) continue;
      const bool whole =
          child->inherits("QQuickAbstractButton") || walk::isType(child, QStringLiteral("Chip"));
      const bool text =
          child->inherits("QQuickText") && !child->property("text").toString().isEmpty();
      if (whole || text)
        parts.push_back(child);
      else
        collect(child);
    }
  };
  collect(bar);
  const auto name = [](QQuickItem* item) {
    const QString n = item->objectName();
    const QString text = item->property("text").toString();
    const QRectF r = item->mapRectToScene(item->boundingRect());
    return QStringLiteral("%1 \"%2\" (%3,%4 %5x%6)")
        .arg(n.isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : n, text.left(24))
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height())
        .toStdString();
  };
  const QRectF area = bar->mapRectToScene(bar->boundingRect()).adjusted(-0.5, -0.5, 0.5, 0.5);
  std::vector<std::string> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const QRectF a = parts[i]->mapRectToScene(parts[i]->boundingRect());
    if (!area.contains(a)) found.push_back(name(parts[i]) + " leaves the bar");
    for (size_t j = i + 1; j < parts.size(); ++j) {
      const QRectF b = parts[j]->mapRectToScene(parts[j]->boundingRect());
      if (a.intersected(b).width() > 0.5 && a.intersected(b).height() > 0.5)
        found.push_back(name(parts[i]) + " overlaps " + name(parts[j]));
    }
  }
  return found;
}

// At the window's minimum size nothing of a bar overlaps: the conversation toolbar's acts give
// way before its arrows and the list beside it, and a long action label elides before the title
// of its Today row.
TEST_F(LiveWindow, NothingOverlapsAtTheMinimumSize) {
  TodayItem item("t-long", SourceKind::github, "long", "Release notes", "Quarterly release",
                 std::nullopt, "needs", std::nullopt, clock.now(), Actor::rule("GitHub"));
  item.actionLabel = "Review the release notes and sign off before the Thursday meeting";
  store.save(item);
  deliver();
  // Wide, the action label shows beside the detail; at the minimum size it gives way first.
  for (const QSize size : {QSize(1600, 900), MainWindowRules::mainMinimum}) {
    window.resize(size);
    view->setSize(size);
    settle();
    QQuickItem* row = walk::findWhere(window, [](QQuickItem* i) {
      return i->objectName().startsWith(QLatin1String("needsRow:")) &&
             i->objectName().endsWith(QLatin1String("t-long"));
    });
    ASSERT_TRUE(row) << "the Today item shows";
    for (const auto& problem : overlapsIn(row))
      ADD_FAILURE() << "Today row at " << size.width() << ": " << problem;
    if (size.width() > 1200) {
      QQuickItem* chip = walk::findWhere(window, [&](QQuickItem* i) {
        return i->objectName() == QLatin1String("chip") && row->isAncestorOf(i);
      });
      EXPECT_TRUE(chip) << "the action label shows on a wide window";
    }
  }

  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  QQuickItem* list = findType(QStringLiteral("FullMailList"));
  ASSERT_TRUE(list);
  QQuickItem* header = find(QStringLiteral("newMessage"))->parentItem();
  for (const auto& problem : overlapsIn(header)) ADD_FAILURE() << "list header: " << problem;

  for (bool listBeside : {true, false}) {
    ui().setMailListCollapsed(!listBeside);
    env->selectConversation(firstNeedsYou(), true);
    settle();
    QQuickItem* toolbar = findType(QStringLiteral("ConversationToolbar"));
    ASSERT_TRUE(toolbar);
    for (const auto& problem : overlapsIn(toolbar))
      ADD_FAILURE() << (listBeside ? "toolbar beside the list: " : "toolbar: ") << problem;
  }
}

// What of a view overlaps as it shows: any two of its controls and texts (a button or chip counted
// whole) whose parts in sight cross, where what a scroll view or list clips away is out of sight.
std::vector<std::string> overlapsInSight(QQuickItem* root) {
  struct Part {
    QQuickItem* item;
    QRectF seen;
  };
  std::vector<Part> parts;
  std::function<void(QQuickItem*, QRectF)> collect = [&](QQuickItem* item, QRectF sight) {
    for (QQuickItem* child : item->childItems()) {
      if (!child->isVisible() || child->opacity() <= 0.01 || child->width() <= 0 ||
          child->height() <= 0)
        continue;
      const QRectF box = child->mapRectToScene(child->boundingRect());
      const bool whole =
          child->inherits("QQuickAbstractButton") || walk::isType(child, QStringLiteral("Chip"));
      const bool text =
          child->inherits("QQuickText") && !child->property("text").toString().isEmpty();
      if (whole || text) {
        const QRectF seen = box.intersected(sight);
        if (seen.width() > 0.5 && seen.height() > 0.5) parts.push_back({child, seen});
      } else {
        collect(child, child->clip() ? sight.intersected(box) : sight);
      }
    }
  };
  collect(root, root->mapRectToScene(root->boundingRect()));
  const auto name = [](QQuickItem* item) {
    const QString n = item->objectName();
    return QStringLiteral("%1 \"%2\"")
        .arg(n.isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : n,
             item->property("text").toString().left(24))
        .toStdString();
  };
  std::vector<std::string> found;
  for (size_t i = 0; i < parts.size(); ++i)
    for (size_t j = i + 1; j < parts.size(); ++j) {
      const QRectF both = parts[i].seen.intersected(parts[j].seen);
      if (both.width() > 1 && both.height() > 1)
        found.push_back(name(parts[i].item) + " overlaps " + name(parts[j].item));
    }
  return found;
}

// At the window's least size, and at the room a 720-pixel screen leaves at scale 1.5, every place
// shows whole: Today with its longest greeting, the mail list, a conversation beside the list,
// the calendar's three views and every page of the settings window.
TEST_F(LiveWindow, EveryPlaceShowsWholeAtTheWindowsMinimum) {
  clock.set(berlin(2026, 3, 25, 15, 0));  // "Good afternoon"
  env->tick();
  const auto show = [&](const QString& place) {
    ui().setConversationOpen(false);
    ui().setMailListCollapsed(false);
    if (place.startsWith(QLatin1String("calendar-"))) {
      ui().setPlaceText(QStringLiteral("calendar"));
      ui().setCalendarModeText(place.mid(9));
    } else if (place == QLatin1String("conversation")) {
      ui().setPlaceText(QStringLiteral("mail"));
      env->selectConversation(firstNeedsYou(), true);
    } else {
      ui().setPlaceText(place);
    }
    settle();
  };
  // What still overlaps once the place's slides and segments have come to rest.
  const auto overlapsAtRest = [&] {
    std::vector<std::string> found;
    (void)QTest::qWaitFor([&] { return (found = overlapsInSight(view.get())).empty(); }, 2000);
    return found;
  };
  for (const QSize size : {MainWindowRules::mainMinimum, QSize(853, 453)}) {
    window.resize(size);
    view->setSize(QSizeF(size));
    for (const char* place :
         {"today", "mail", "conversation", "calendar-week", "calendar-day", "calendar-list"}) {
      show(QString::fromLatin1(place));
      for (const auto& problem : overlapsAtRest())
        ADD_FAILURE() << place << " at " << size.width() << "x" << size.height() << ": " << problem;
    }
  }
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  const QSize settings = MainWindowRules::onSettingsWindow(QSize(853, 453)).minimum;
  window.resize(settings);
  view->setSize(QSizeF(settings));
  for (const char* tab : {"accounts", "calendars", "agents", "sources", "activity", "general"}) {
    ui().setSettingsTabText(QString::fromLatin1(tab));
    settle();
    for (const auto& problem : overlapsAtRest())
      ADD_FAILURE() << "settings " << tab << ": " << problem;
  }
}

// Beside the list, the conversation's acts give way as the window narrows (a small screen, a
// large scale): never over the arrows and the position, every act either in the bar or in the
// More menu, which the keyboard opens and whose acts act.
TEST_F(LiveWindow, ConversationToolbarGivesWayBeforeAnythingOverlaps) {
  ui().setPlaceText(QStringLiteral("mail"));
  ui().setMailListCollapsed(false);
  env->selectConversation(firstNeedsYou(), true);
  const char* acts[] = {"handOff", "later", "notMine", "done"};
  QQuickItem* toolbar = nullptr;
  for (const int width : {1240, 1100, 980, 900, 853, 820, 800}) {
    window.resize(width, 640);
    view->setSize(QSizeF(width, 640));
    settle();
    toolbar = findType(QStringLiteral("ConversationToolbar"));
    ASSERT_TRUE(toolbar);
    for (const auto& problem : overlapsIn(toolbar))
      ADD_FAILURE() << "at " << width << ": " << problem;
    QQuickItem* more = find(QStringLiteral("more"));
    int shown = 0;
    for (const char* act : acts) shown += find(QString::fromLatin1(act)) != nullptr;
    EXPECT_TRUE(shown == 4 || more) << "at " << width << " an act is neither shown nor in More";
    if (width == 1240) EXPECT_EQ(shown, 4) << "a wide window shows every act";
  }
  QQuickItem* more = find(QStringLiteral("more"));
  ASSERT_TRUE(more) << "the narrowest window shows every act in the bar";
  EXPECT_EQ(more->property("help").toString(), QStringLiteral("More actions"));
  more->forceActiveFocus(Qt::TabFocusReason);
  key(Qt::Key_Return);
  QQuickItem* later = waitFor(QStringLiteral("more-later"));
  ASSERT_TRUE(later) << "Later is not in the menu the keyboard opened";
  EXPECT_FALSE(find(QStringLiteral("later"))) << "Later is both in the bar and in More";
  // Escape closes the menu and gives the keyboard back to More, shown there as the keyboard's.
  key(Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return more->hasActiveFocus() && more->property("visualFocus").toBool(); }, 2000))
      << "the keyboard came back to More without its focus ring";
  key(Qt::Key_Return);
  later = waitFor(QStringLiteral("more-later"));
  ASSERT_TRUE(later) << "the keyboard that came back does not open the menu again";
  // Down to Later and Return opens the snooze panel, as its key does.
  for (int i = 0; i < 5 && !later->property("highlighted").toBool(); ++i) key(Qt::Key_Down);
  ASSERT_TRUE(later->property("highlighted").toBool()) << "the arrows do not reach Later";
  key(Qt::Key_Return);
  EXPECT_TRUE(ui().snoozeOpen());
}

// A settings page taller than its window shows that more lies below until it is scrolled to its
// end; one that fits shows nothing.
TEST_F(LiveWindow, SettingsPageShowsThatMoreLiesBelow) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  const auto resize = [&](QSize size) {
    window.resize(size);
    view->setSize(QSizeF(size));
    settle();
  };
  resize(QSize(900, 560));
  ui().setSettingsTabText(QStringLiteral("agents"));
  settle();
  QQuickItem* fade = find(QStringLiteral("moreBelow"));
  ASSERT_TRUE(fade) << "a page cut by the window's edge says nothing of the rest";
  QQuickItem* scroll = nullptr;
  for (QQuickItem* sibling : fade->parentItem()->childItems())
    if (walk::isType(sibling, QStringLiteral("NScroll"))) scroll = sibling;
  ASSERT_TRUE(scroll);
  scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - scroll->height());
  settle();
  EXPECT_FALSE(fade->isVisible()) << "the end of the page still says more lies below";
  scroll->setProperty("contentY", 0);
  settle();
  EXPECT_TRUE(fade->isVisible());

  resize(QSize(900, 1600));
  EXPECT_FALSE(find(QStringLiteral("moreBelow"))) << "a page that fits says more lies below";
}

TEST_F(LiveWindow, CommandBarKeepsItsClicksAndTakesTheKeyboard) {
  ui().setCommandBarOpen(true);
  QQuickItem* field = waitFor(QStringLiteral("commandField"));
  ASSERT_TRUE(field);
  EXPECT_TRUE(hasFocusIn(field));
  click(field->parentItem(), QPointF(field->parentItem()->width() - 4, 4));
  EXPECT_TRUE(ui().commandBarOpen());
}

TEST_F(LiveWindow, TheHighlightedTabAlwaysNamesTheListShown) {
  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  QQuickItem* theirs = find(QStringLiteral("tab-waiting"));
  ASSERT_TRUE(theirs);
  click(theirs, QPointF(theirs->width() / 2, theirs->height() / 2));
  EXPECT_EQ(ui().mailFilterText(), QStringLiteral("waiting"));
  // The tabs are made afresh for each selection: look them up again.
  EXPECT_TRUE(find(QStringLiteral("tab-waiting"))->property("selected").toBool());
  // Another screen or a key changes the filter: the tabs follow.
  ui().setMailFilterText(QStringLiteral("fyi"));
  settle();
  EXPECT_TRUE(find(QStringLiteral("tab-fyi"))->property("selected").toBool());
  EXPECT_FALSE(find(QStringLiteral("tab-waiting"))->property("selected").toBool());
}

// The window's animation time, moved on by the test: an animation still running is one the
// window draws a frame for at every tick, whether or not anything it moves shows.
class SteppedAnimations : public QAnimationDriver {
 public:
  SteppedAnimations() { install(); }
  ~SteppedAnimations() override { uninstall(); }
  qint64 elapsed() const override { return now_; }
  // Moves the time on until no animation runs; how long that took (capped at ten seconds).
  qint64 runOut() {
    const qint64 start = now_;
    while (isRunning() && now_ - start < 10000) {
      now_ += 16;
      advance();
      QCoreApplication::processEvents();
    }
    return now_ - start;
  }

 private:
  qint64 now_ = 0;
};

// Going to a place costs its own short transitions and no more: nothing keeps animating once the
// place is shown, in the mail list, beside an open conversation, on Today or in the calendar.
TEST_F(LiveWindow, APlaceShownLeavesNoAnimationRunning) {
  SteppedAnimations time;
  const auto go = [&](const char* place) {
    ui().setPlaceText(QString::fromLatin1(place));
    settle();
    return time.runOut();
  };
  EXPECT_LE(go("mail"), 400) << "the mail list";
  EXPECT_LE(go("today"), 400);
  EXPECT_LE(go("calendar"), 400);
  env->select(firstNeedsYou().toStdString(), true);
  EXPECT_LE(go("mail"), 400) << "a conversation beside the compact list";

  // The settings' Activity page, a log of many rows.
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  ui().setSettingsTabText(QStringLiteral("activity"));
  settle();
  EXPECT_LE(time.runOut(), 400) << "the activity log";
  // A new entry at the log's top.
  store.save(ActivityEntry("new", clock.now(), Actor::agent("a", "Claude"), ActivityKind::read,
                           "Claude read the newest mail"));
  deliver();
  settle();
  EXPECT_LE(time.runOut(), 400) << "the activity log with a new entry";
}

// An agent at work adds entries to the Activity log while the owner reads it: the rows already
// shown stay the same rows (a row made anew would lose the keyboard and the reader's place).
TEST_F(LiveWindow, TheActivityLogKeepsTheOwnersPlaceWhileAgentsAct) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  ui().setSettingsTabText(QStringLiteral("activity"));
  settle();
  QPointer<QQuickItem> row = findType(QStringLiteral("ActivityRow"));
  ASSERT_TRUE(row) << "the sample log shows no entry";
  const QString summary = row->property("entry").value<QJSValue>().property("summary").toString();
  ASSERT_FALSE(summary.isEmpty());

  store.save(ActivityEntry("while-reading", clock.now(), Actor::agent("a", "Claude"),
                           ActivityKind::read, "Claude read the newest mail"));
  deliver();
  // The list lays the new row out at its next frame.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return walk::findWhere(window, [](QQuickItem* i) {
                 return i->property("text").toString() ==
                        QLatin1String("Claude read the newest mail");
               }) != nullptr;
      },
      5000))
      << "the new entry is not shown";
  ASSERT_TRUE(row) << "the row was made anew";
  EXPECT_EQ(row->property("entry").value<QJSValue>().property("summary").toString(), summary)
      << "the row shows another entry";
}

// The keyboard on an entry's button of the Activity log stays there while agents add entries on
// top.
TEST_F(LiveWindow, TheActivityLogKeepsTheKeyboardOnTheOwnersEntryWhileAgentsAct) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  ui().setSettingsTabText(QStringLiteral("activity"));
  settle();
  QPointer<QQuickItem> button = walk::findWhere(window, [](QQuickItem* item) {
    if (!walk::isType(item, QStringLiteral("NorlButton"))) return false;
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
      if (walk::isType(p, QStringLiteral("ActivityRow"))) return true;
    return false;
  });
  ASSERT_TRUE(button) << "no entry of the sample log offers a button";
  button->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(button->hasActiveFocus());
  for (int call = 1; call <= 3; ++call) {
    clock.advance(1);
    store.save(ActivityEntry("call-" + std::to_string(call), clock.now(),
                             Actor::agent("a", "Claude"), ActivityKind::read,
                             "Claude read mail " + std::to_string(call)));
    deliver();
    drain();
    ASSERT_TRUE(button) << "call " << call << " made the entry anew";
    EXPECT_TRUE(button->hasActiveFocus())
        << "call " << call << " took the keyboard to "
        << (window.activeFocusItem() ? window.activeFocusItem()->metaObject()->className()
                                     : "nothing");
  }
}

// The Accounts page follows the clock and every pass ("Up to date, 2 min ago"): a button of an
// account's row that has the keyboard keeps it as the row's status changes.
TEST_F(LiveWindow, AnAccountsButtonKeepsTheKeyboardAsItsStatusChanges) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  ui().setSettingsTabText(QStringLiteral("accounts"));
  settle();
  const std::vector<Account> accounts = store.all<Account>();
  ASSERT_FALSE(accounts.empty());
  QPointer<QQuickItem> remove =
      find(QStringLiteral("remove-") + QString::fromStdString(accounts.front().id));
  ASSERT_TRUE(remove);
  remove->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(remove->hasActiveFocus());
  // One Remove a row: a screen reader hears whose.
  QAccessibleInterface* said = QAccessible::queryAccessibleInterface(remove);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->text(QAccessible::Name).toStdString(),
            "Remove " + accounts.front().label + " \u00b7 " + accounts.front().email);

  clock.advance(180);
  env->tick();
  Account syncing = accounts.front();
  syncing.status = AccountStatus::syncing;
  store.save(syncing);
  deliver();
  settle();
  ASSERT_TRUE(remove) << "the row was made anew";
  EXPECT_TRUE(remove->hasActiveFocus()) << "the keyboard left the button";
}

// Mail that lands while the owner walks Today's rows by keyboard leaves the keyboard (and a
// screen reader) on the row it was on.
TEST_F(LiveWindow, TodayKeepsTheKeyboardOnItsRowWhileMailArrives) {
  ui().setPlaceText(QStringLiteral("today"));
  settle();
  env->stepSelection(1);  // j
  settle();
  QPointer<QQuickItem> focused = window.activeFocusItem();
  ASSERT_TRUE(focused && focused->objectName().startsWith(QLatin1String("needsRow:")))
      << "j gave no Today row the keyboard";
  const QString name = focused->objectName();

  Conversation arriving;
  for (const auto& c : env->conversations())
    if (c.state == ConversationState::needsYou) arriving = c;
  arriving.id += "-arriving";
  arriving.providerThreadId += "-arriving";
  arriving.subject = "Just landed";
  arriving.lastMessageAt = clock.now();
  store.save(arriving);
  deliver();
  settle();
  ASSERT_TRUE(find(QStringLiteral("needsRow:c:") + QString::fromStdString(arriving.id)))
      << "the new conversation is not on the card";
  ASSERT_TRUE(focused) << "the row with the keyboard was made anew";
  EXPECT_EQ(focused->objectName(), name);
  EXPECT_EQ(window.activeFocusItem(), focused.data()) << "the keyboard left the row";
}

// The owner's row is the fourth of the five on Your turn when two mails land on top: the row
// leaves the card, and the keyboard (and with it a screen reader) goes to its neighbour on the
// card, which the selection follows, instead of to nothing.
TEST_F(LiveWindow, TodayGivesTheKeyboardToTheNeighbourOfARowPushedOffTheCard) {
  ui().setPlaceText(QStringLiteral("today"));
  settle();
  for (int i = 0; i < 3; ++i) env->stepSelection(1);  // j j j
  settle();
  const QString above = window.activeFocusItem() ? window.activeFocusItem()->objectName() : "";
  env->stepSelection(1);
  settle();
  QPointer<QQuickItem> focused = window.activeFocusItem();
  ASSERT_TRUE(focused && focused->objectName().startsWith(QLatin1String("needsRow:")))
      << "j gave no Today row the keyboard";
  const QString owners = focused->objectName();

  Conversation sample;
  for (const auto& c : env->conversations())
    if (c.state == ConversationState::needsYou) sample = c;
  for (int i = 1; i <= 2; ++i) {
    Conversation arriving = sample;
    arriving.id += "-arriving" + std::to_string(i);
    arriving.providerThreadId = arriving.id;
    arriving.subject = "Just landed " + std::to_string(i);
    arriving.lastMessageAt = clock.now();
    store.save(arriving);
  }
  deliver();
  settle();
  ASSERT_FALSE(find(owners)) << "the row is still on the card: nothing to test";
  QQuickItem* now = window.activeFocusItem();
  ASSERT_TRUE(now && now->objectName().startsWith(QLatin1String("needsRow:")))
      << "the keyboard went to " << (now ? now->objectName().toStdString() : "nothing");
  EXPECT_TRUE(now->property("selected").toBool()) << "the selection stayed behind";
  // The row just above it before, now the card's last.
  EXPECT_EQ(now->objectName().toStdString(), above.toStdString());
}

// In a window too short for Today's cards (as at a large scale), every control Tab reaches in
// them comes into sight.
TEST_F(LiveWindow, TodayScrollsToTheControlTabReaches) {
  ui().setPlaceText(QStringLiteral("today"));
  window.resize(1240, 420);
  view->setSize(QSizeF(1240, 420));
  settle();
  QQuickItem* today = findType(QStringLiteral("TodayView"));
  ASSERT_TRUE(today);
  QQuickItem* scroll = walk::findWhere(window, [&](QQuickItem* item) {
    return today->isAncestorOf(item) && walk::isType(item, QStringLiteral("NScroll"));
  });
  ASSERT_TRUE(scroll);
  int inside = 0;
  for (int i = 0; i < 60; ++i) {
    key(Qt::Key_Tab);
    drain();
    QQuickItem* now = window.activeFocusItem();
    if (!now || !scroll->isAncestorOf(now)) continue;
    ++inside;
    const QRectF box = now->mapRectToItem(scroll, now->boundingRect());
    EXPECT_TRUE(box.top() >= -0.5 && box.bottom() <= scroll->height() + 0.5)
        << now->objectName().toStdString() << " has the keyboard out of sight at " << box.top()
        << ".." << box.bottom() << " of " << scroll->height();
  }
  EXPECT_GT(inside, 3) << "Tab reached next to nothing on the cards";
}

// On a narrow window (a laptop's screen at twice the scale) the sentence at Today's foot stays
// inside the screen, wrapped onto a few lines, and the reader still hears all of it.
TEST_F(LiveWindow, TodaysFootSentenceFitsANarrowWindow) {
  ui().setPlaceText(QStringLiteral("today"));
  window.resize(800, 500);
  view->setSize(QSizeF(800, 500));
  settle();
  QQuickItem* today = findType(QStringLiteral("TodayView"));
  QQuickItem* line = find(QStringLiteral("agentLineText"));
  ASSERT_TRUE(today && line);
  ASSERT_TRUE(line->isVisible()) << "the sample has a sentence at the foot";
  const QString said = line->property("text").toString();
  QQuickItem* lineRow = line->parentItem();
  const QRectF box = line->mapRectToItem(today, line->boundingRect());
  EXPECT_LE(box.right(), today->width() + 0.5) << "\"" << said.toStdString() << "\" is cut at "
                                               << today->width() << ", it ends at " << box.right();
  EXPECT_LE(lineRow->mapRectToItem(today, lineRow->childrenRect()).right(), today->width() + 0.5)
      << "the line's button is off the screen";
  EXPECT_GT(line->property("lineCount").toInt(), 1)
      << "the sentence fits on one line as it is: " << said.toStdString();
  EXPECT_LE(box.bottom(), today->height() + 0.5) << "the sentence runs below the screen";
  QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(line);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text(QAccessible::Name), said) << "the reader hears the sentence whole";
}

// Back in Mail from another place, the compact list shows the open conversation, however far
// down the list it stands.
TEST_F(LiveWindow, CompactListKeepsTheOpenConversationInSightAcrossPlaces) {
  // A list longer than the window: older copies of a conversation that is your turn.
  const std::string first = firstNeedsYou().toStdString();
  for (const auto& c : env->conversations())
    if (c.id == first)
      for (int i = 0; i < 20; ++i) {
        Conversation copy = c;
        copy.id = first + "-older-" + std::to_string(i);
        copy.providerThreadId += "-older-" + std::to_string(i);
        copy.lastMessageAt = addSeconds(c.lastMessageAt, -86400.0 * (i + 1));
        store.save(copy);
      }
  deliver();
  ui().setPlaceText(QStringLiteral("mail"));
  env->select(firstNeedsYou().toStdString(), true);
  settle();
  QQuickItem* list = find(QStringLiteral("compactList"));
  ASSERT_TRUE(list);
  // The conversation of the list's last row.
  auto* rows = list->property("model").value<QObject*>();
  ASSERT_TRUE(rows);
  QString last;
  int lastRow = -1;
  for (const auto& c : env->conversations()) {
    int row = -1;
    QMetaObject::invokeMethod(rows, "rowOf", Q_RETURN_ARG(int, row),
                              Q_ARG(QString, QString::fromStdString(c.id)));
    if (row > lastRow) std::tie(lastRow, last) = std::pair(row, QString::fromStdString(c.id));
  }
  ASSERT_GT(lastRow, 10) << "too few rows for the last to lie out of sight";
  env->select(last.toStdString(), true);
  settle();

  for (const char* place : {"today", "calendar"}) {
    SCOPED_TRACE(place);
    ui().setPlaceText(QString::fromLatin1(place));
    settle();
    ui().setPlaceText(QStringLiteral("mail"));
    settle();
    list = find(QStringLiteral("compactList"));
    ASSERT_TRUE(list);
    QQuickItem* row = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row),
                              Q_ARG(int, lastRow));
    ASSERT_TRUE(row) << "the open conversation's row was not made";
    const qreal top = list->property("contentY").toReal();
    EXPECT_GE(row->y(), top);
    EXPECT_LE(row->y() + row->height(), top + list->height());
    EXPECT_TRUE(row->property("selected").toBool());
  }
}

TEST_F(LiveWindow, MailHeaderCarriesTheSearchCapsule) {
  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  QQuickItem* search = find(QStringLiteral("mailSearch"));
  ASSERT_TRUE(search);
  EXPECT_EQ(search->width(), 232);
  click(search, QPointF(search->width() / 2, search->height() / 2));
  EXPECT_TRUE(ui().commandBarOpen());
}

TEST_F(LiveWindow, NewEventSheetTakesTheKeyboardAndEscapeClosesIt) {
  ui().setPlaceText(QStringLiteral("calendar"));
  settle();
  ui().setNewEventStartTime(UIState::toDateTime(addSeconds(clock.now(), 3600)));
  settle();
  QQuickItem* title = find(QStringLiteral("titleField"));
  ASSERT_TRUE(title);
  EXPECT_TRUE(hasFocusIn(title));
  key(Qt::Key_Escape);
  EXPECT_FALSE(ui().newEventStartTime().isValid());
}

// The first run's iCloud panel and Google client sheet start with the keyboard in their first
// field, and Escape closes each (the panel had no Escape of its own; the sheet had two, which
// cancel each other out).
TEST_F(LiveWindow, FirstRunSheetsTakeTheKeyboardAndCloseOnEscape) {
  ui().setFirstRunActive(true);
  ui().setFirstRunStep(1);
  settle();
  QQuickItem* firstRun = findType(QStringLiteral("FirstRunView"));
  ASSERT_TRUE(firstRun);

  firstRun->setProperty("addingICloud", true);
  QQuickItem* account = waitFor(QStringLiteral("appleAccount"));
  ASSERT_TRUE(account);
  EXPECT_TRUE(takesTheKeyboard(account));
  key(Qt::Key_Escape);
  EXPECT_FALSE(firstRun->property("addingICloud").toBool());

  ui().setAskingGoogleClient(true);
  QQuickItem* clientId = waitFor(QStringLiteral("clientIdField"));
  ASSERT_TRUE(clientId);
  EXPECT_TRUE(takesTheKeyboard(clientId));
  key(Qt::Key_Escape);
  EXPECT_FALSE(ui().askingGoogleClient());
}

// The sign-in form's fields are heard by the labels they show, their placeholders only as hints.
TEST_F(LiveWindow, SignInFieldsAreHeardByTheirLabels) {
  ui().setFirstRunActive(true);
  ui().setFirstRunStep(1);
  settle();
  QQuickItem* firstRun = findType(QStringLiteral("FirstRunView"));
  ASSERT_TRUE(firstRun);
  firstRun->setProperty("addingICloud", true);
  for (const auto& [name, label, hint] :
       {std::tuple{"appleAccount", "Apple Account", "name@icloud.com"},
        std::tuple{"appPassword", "App-specific password", "abcd-efgh-ijkl-mnop"}}) {
    QQuickItem* field = waitFor(QString::fromLatin1(name));
    ASSERT_TRUE(field) << name;
    // The entry a reader finds: the text input, or the password text that stands for a secret's.
    QQuickItem* input = walk::findWhere(window, [&](QQuickItem* item) {
      return field->isAncestorOf(item) && item->isVisible() &&
             (item->inherits("QQuickTextInput") || item->inherits("norl::SecretLine")) &&
             QAccessible::queryAccessibleInterface(item);
    });
    ASSERT_TRUE(input) << name;
    QAccessibleInterface* said = QAccessible::queryAccessibleInterface(input);
    ASSERT_TRUE(said) << name;
    EXPECT_EQ(said->text(QAccessible::Name).toStdString(), label);
    EXPECT_TRUE(said->text(QAccessible::Description).contains(QLatin1String(hint)))
        << name << ": " << said->text(QAccessible::Description).toStdString();
  }
}

// An agent at work can be revoked: its line changes with every call it makes (about five a
// second), and the level menu the owner opened on its row stays open through them, its row the
// same; "Revoke access" there revokes it.
TEST_F(LiveWindow, AnAgentAtWorkCanBeRevokedFromItsOpenMenu) {
  const QString settings = showTallSettings("agents");
  ASSERT_TRUE(settings.isEmpty()) << settings.toStdString();
  QQuickItem* page = findType(QStringLiteral("AgentsSettings"));
  ASSERT_TRUE(page);
  page->setProperty("showSessions", true);
  settle();
  ASSERT_FALSE(env->connectedAgents().empty());
  const std::string agent = env->connectedAgents().front().id;
  const QString rowName = QStringLiteral("agentRow:") + QString::fromStdString(agent);
  const QPointer<QQuickItem> row = waitFor(rowName);
  ASSERT_TRUE(row);
  QQuickItem* level = walk::findWhere(window, [&](QQuickItem* item) {
    return item->objectName() == u"agentLevelMenu" && row->isAncestorOf(item);
  });
  ASSERT_TRUE(level);
  const auto revoke = [&] {
    return walk::findWhere(window, [](QQuickItem* item) {
      return item->property("text").toString() == u"Revoke access" && item->isVisible() &&
             item->width() > 0;
    });
  };
  click(level, QPointF(level->width() / 2, level->height() / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return revoke() != nullptr; }, 30000))
      << "the menu did not open";

  for (int call = 1; call <= 5; ++call) {
    clock.advance(0.2);
    store.update<AgentRecord>(agent, [&](AgentRecord& a) { a.lastSeenAt = clock.now(); });
    deliver();
    settle();
    EXPECT_TRUE(row && row == find(rowName)) << "call " << call << " made the agent's row anew";
    EXPECT_TRUE(revoke()) << "call " << call << " closed the open menu";
  }
  QQuickItem* item = revoke();
  ASSERT_TRUE(item);
  click(item, QPointF(item->width() / 2, item->height() / 2));
  drain();
  deliver();
  for (const AgentRecord& a : env->connectedAgents()) EXPECT_NE(a.id, agent) << "not revoked";
}

// The settings window's list of pages opens the page the keyboard is on with Return, Enter or
// Space.
TEST_F(LiveWindow, TheSettingsListOpensThePageTheKeyboardIsOn) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  const struct {
    Qt::Key key;
    const char* title;
    const char* tab;
  } cases[] = {{Qt::Key_Return, "Activity", "activity"},
               {Qt::Key_Enter, "General", "general"},
               {Qt::Key_Space, "Accounts", "accounts"}};
  for (const auto& [k, title, tab] : cases) {
    SCOPED_TRACE(title);
    QQuickItem* row = walk::findWhere(window, [&](QQuickItem* item) {
      return walk::isType(item, QStringLiteral("NavRow")) &&
             item->property("title").toString() == QLatin1String(title);
    });
    ASSERT_TRUE(row);
    row->forceActiveFocus(Qt::TabFocusReason);
    key(k);
    EXPECT_EQ(ui().settingsTabText().toStdString(), tab);
  }
}

// Choosing another page by keys leaves the keyboard on the row of the page chosen, so the next
// Tab goes on to the row below it rather than starting again at the top.
TEST_F(LiveWindow, TheSettingsListKeepsTheKeyboardOnThePageChosen) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  const auto navRow = [&](const char* title) {
    return walk::findWhere(window, [&](QQuickItem* item) {
      return walk::isType(item, QStringLiteral("NavRow")) &&
             item->property("title").toString() == QLatin1String(title);
    });
  };
  const struct {
    Qt::Key key;
    const char* title;
    const char* below;
  } cases[] = {{Qt::Key_Space, "Sources", "Activity"},
               {Qt::Key_Return, "Calendars", "Assistant"},
               {Qt::Key_Space, "Activity", "General"}};
  for (const auto& [k, title, below] : cases) {
    SCOPED_TRACE(title);
    QQuickItem* row = navRow(title);
    ASSERT_TRUE(row);
    row->forceActiveFocus(Qt::TabFocusReason);
    key(k);
    drain();
    QQuickItem* chosen = navRow(title);
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->hasActiveFocus()) << "the keyboard left the row of the page chosen";
    key(Qt::Key_Tab);
    QQuickItem* next = navRow(below);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->hasActiveFocus()) << "Tab did not go on to " << below;
  }
}

// Every menu of the Assistant page is reached by Tab and opened by keys, and its rows are
// chosen with the arrows and Return: "Run it with" and its level, "Undo send", each agent's
// level, and through that "Revoke access", the only way to take an agent's access away.
TEST_F(LiveWindow, EveryMenuOfTheAssistantPageOpensAndChoosesByKeys) {
  const QString settings = showTallSettings("agents");
  ASSERT_TRUE(settings.isEmpty()) << settings.toStdString();
  QQuickItem* page = findType(QStringLiteral("AgentsSettings"));
  ASSERT_TRUE(page);
  page->setProperty("showSessions", true);
  settle();
  ASSERT_FALSE(env->connectedAgents().empty());
  std::vector<QPointer<QQuickItem>> menus;
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (!child->isVisible()) continue;
      if (walk::isType(child, QStringLiteral("SettingsMenu"))) menus.emplace_back(child);
      collect(child);
    }
  };
  collect(page);
  // "Run it with" (two), "Undo send" and one a connected agent.
  ASSERT_GE(menus.size(), 3u + env->connectedAgents().size());

  // Tab goes round the whole window once; every menu takes the keyboard on the way.
  std::vector<QQuickItem*> reached;
  QQuickItem* start = nullptr;
  for (int i = 0; i < 300; ++i) {
    key(Qt::Key_Tab);
    QQuickItem* now = window.activeFocusItem();
    if (!now) break;
    if (now == start) break;
    if (!start) start = now;
    reached.push_back(now);
  }
  for (const auto& menu : menus)
    EXPECT_NE(std::find(reached.begin(), reached.end(), menu.data()), reached.end())
        << "Tab never reaches the menu \"" << menu->property("text").toString().toStdString()
        << "\"";

  const auto row = [&](const char* text) {
    return walk::findWhere(window, [&](QQuickItem* item) {
      return walk::isType(item, QStringLiteral("NorlMenuItem")) &&
             item->property("text").toString() == QLatin1String(text) && item->width() > 0;
    });
  };
  const auto highlighted = [&]() -> QString {
    QQuickItem* on = walk::findWhere(window, [](QQuickItem* item) {
      return walk::isType(item, QStringLiteral("NorlMenuItem")) &&
             item->property("highlighted").toBool() && item->width() > 0;
    });
    return on ? on->property("text").toString() : QString();
  };
  // Opens the menu from the keys and moves the highlight down to that row.
  const auto choose = [&](QQuickItem* menu, Qt::Key opener, const char* text) {
    menu->forceActiveFocus(Qt::TabFocusReason);
    key(opener);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(text) != nullptr; }, 30000))
        << QKeySequence(opener).toString().toStdString() << " did not open the menu";
    EXPECT_EQ(highlighted().toStdString(), menu->property("text").toString().toStdString())
        << "the menu opens on the row it stands for";
    for (int i = 0; i < 8 && highlighted() != QLatin1String(text); ++i) key(Qt::Key_Down);
    ASSERT_EQ(highlighted().toStdString(), text);
    key(Qt::Key_Return);
    drain();
  };

  QQuickItem* undo = nullptr;
  for (const auto& menu : menus)
    if (menu->property("text").toString() ==
        settings::undoLabel(store.settings().rules.undoSeconds))
      undo = menu;
  ASSERT_TRUE(undo) << "no \"Undo send\" menu";
  ASSERT_NE(store.settings().rules.undoSeconds, 30);
  choose(undo, Qt::Key_Space, "30 seconds");
  EXPECT_EQ(store.settings().rules.undoSeconds, 30);
  EXPECT_TRUE(QTest::qWaitFor([&] { return undo->hasActiveFocus(); }, 30000))
      << "the keyboard did not come back to the menu";

  const std::string agent = env->connectedAgents().front().id;
  QQuickItem* agentRow = find(QStringLiteral("agentRow:") + QString::fromStdString(agent));
  ASSERT_TRUE(agentRow);
  QQuickItem* level = walk::findWhere(window, [&](QQuickItem* item) {
    return item->objectName() == u"agentLevelMenu" && agentRow->isAncestorOf(item);
  });
  ASSERT_TRUE(level);
  choose(level, Qt::Key_Return, "Revoke access");
  deliver();
  for (const AgentRecord& a : env->connectedAgents()) EXPECT_NE(a.id, agent) << "not revoked";
}

// The rows that pick a level when connecting an agent, and the servers a hand-off may use, are
// reached by Tab and chosen with Space or Return, and the keyboard stays on them.
TEST_F(LiveWindow, ChoicesOfTheAssistantPageAreMadeByKeys) {
  const QString settings = showTallSettings("agents");
  ASSERT_TRUE(settings.isEmpty()) << settings.toStdString();
  QQuickItem* page = findType(QStringLiteral("AgentsSettings"));
  ASSERT_TRUE(page);
  page->setProperty("connecting", QStringLiteral("claudeDesktop"));
  ASSERT_TRUE(waitFor(QStringLiteral("command")));
  const auto choices = [&] {
    std::vector<QQuickItem*> all;
    std::function<void(QQuickItem*)> walkDown = [&](QQuickItem* item) {
      for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible()) continue;
        if (walk::isType(child, QStringLiteral("ChoiceRow"))) all.push_back(child);
        walkDown(child);
      }
    };
    walkDown(window.contentItem());
    return all;
  };
  std::vector<QQuickItem*> rows = choices();
  ASSERT_GE(rows.size(), 2u) << "the sheet offers no levels";
  QQuickItem* other = nullptr;
  for (QQuickItem* row : rows)
    if (!row->property("checked").toBool()) other = row;
  ASSERT_TRUE(other);
  const QString name = other->property("name").toString();
  EXPECT_TRUE(other->activeFocusOnTab());
  other->forceActiveFocus(Qt::TabFocusReason);
  key(Qt::Key_Space);
  deliver();
  drain();
  QQuickItem* now = window.activeFocusItem();
  ASSERT_TRUE(now && walk::isType(now, QStringLiteral("ChoiceRow")))
      << "the keyboard left the levels";
  EXPECT_EQ(now->property("name").toString().toStdString(), name.toStdString());
  EXPECT_TRUE(now->property("checked").toBool()) << "Space did not choose the level";
}

// The routine's level menu on its assistant's row stays open while the routine sorts: every
// sort changes the row's line ("3 sorted today"), and a row made anew would close the menu.
TEST_F(LiveWindow, TheRoutinesLevelMenuStaysOpenWhileAgentsAct) {
  env->routine()->turnOn(AgentClient::claudeCode, AgentLevel::draft);
  deliver();
  const QString settings = showTallSettings("agents");
  ASSERT_TRUE(settings.isEmpty()) << settings.toStdString();
  const QPointer<QQuickItem> level = walk::findWhere(window, [](QQuickItem* item) {
    return walk::isType(item, QStringLiteral("SettingsMenu")) && item->objectName().isEmpty();
  });
  ASSERT_TRUE(level) << "no assistant's row offers the routine's level";
  const auto sortOnly = [&] {
    return walk::findWhere(window, [](QQuickItem* item) {
      return item->property("text").toString() == u"Sort only" && item->width() > 0;
    });
  };
  click(level, QPointF(level->width() / 2, level->height() / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sortOnly() != nullptr; }, 30000))
      << "the menu did not open";
  for (int call = 1; call <= 3; ++call) {
    clock.advance(0.2);
    store.save(ActivityEntry("sort-" + std::to_string(call), clock.now(),
                             Actor::routine(AgentClient::claudeCode), ActivityKind::change,
                             "Sorted a conversation"));
    deliver();
    settle();
    EXPECT_TRUE(level) << "call " << call << " made the assistant's row anew";
    EXPECT_TRUE(sortOnly()) << "call " << call << " closed the open menu";
  }
}

// "Connect" opens the sheet of the client it stands beside, and an agent made for a sheet the
// owner leaves without finishing is removed again; one finished with Done stays.
TEST_F(LiveWindow, ConnectShowsThatClientsSheetAndKeepsOnlyFinishedAgents) {
  const QString settings = showSettings();
  ASSERT_TRUE(settings.isEmpty()) << settings.toStdString();
  ui().setSettingsTabText(QStringLiteral("agents"));
  settle();
  QQuickItem* page = findType(QStringLiteral("AgentsSettings"));
  ASSERT_TRUE(page);
  const auto agentsOf = [&](AgentClient client) {
    std::vector<AgentRecord> found;
    for (const AgentRecord& a : env->connectedAgents())
      if (a.client == client) found.push_back(a);
    return found;
  };
  const size_t before = env->connectedAgents().size();
  ASSERT_TRUE(agentsOf(AgentClient::claudeDesktop).empty());

  page->setProperty("connecting", QStringLiteral("claudeDesktop"));
  QQuickItem* command = waitFor(QStringLiteral("command"));
  ASSERT_TRUE(command);
  const QString shown = command->property("text").toString();
  EXPECT_TRUE(shown.contains(QStringLiteral("mcpServers"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("norl-mcp-relay"))) << shown.toStdString();
  deliver();
  ASSERT_EQ(env->connectedAgents().size(), before + 1) << "one agent for one opening";
  auto made = agentsOf(AgentClient::claudeDesktop);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "Claude Desktop");

  key(Qt::Key_Escape);
  drain();
  deliver();
  EXPECT_EQ(page->property("connecting").toString(), QString());
  EXPECT_TRUE(agentsOf(AgentClient::claudeDesktop).empty())
      << "the abandoned sheet's agent is gone";
  EXPECT_EQ(env->connectedAgents().size(), before);

  // An agent the sheet did not make (the sample's Codex agent) stays however the sheet ends.
  const auto codex = agentsOf(AgentClient::codex);
  ASSERT_EQ(codex.size(), 1u);
  page->setProperty("connecting", QStringLiteral("codex"));
  command = waitFor(QStringLiteral("command"));
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->property("text").toString().contains(QStringLiteral("[mcp_servers.norl]")));
  key(Qt::Key_Escape);
  drain();
  deliver();
  EXPECT_EQ(agentsOf(AgentClient::codex).size(), 1u);

  page->setProperty("connecting", QStringLiteral("claudeDesktop"));
  ASSERT_TRUE(waitFor(QStringLiteral("command")));
  key(Qt::Key_Return);
  drain();
  deliver();
  EXPECT_EQ(page->property("connecting").toString(), QString());
  made = agentsOf(AgentClient::claudeDesktop);
  ASSERT_EQ(made.size(), 1u) << "Done keeps the agent";
  EXPECT_EQ(made[0].name, "Claude Desktop");
}

// "Turn on" is enabled once the helper behind it has its first reading (the button is made
// before the helper has the application state, and must follow it then).
TEST_F(LiveWindow, TurnOnIsEnabledWhenTheAssistantIsReady) {
  ui().setAssistantSheet(true);
  settle();
  QQuickItem* turnOn = find(QStringLiteral("turnOn"));
  ASSERT_TRUE(turnOn);
  EXPECT_TRUE(turnOn->isEnabled()) << "Claude Code is ready in the sample world";
  ui().setAssistantSheet(false);

  // The step is set before the first run shows, so the button is made on the assistant step.
  ui().setFirstRunStep(3);
  ui().setFirstRunActive(true);
  settle();
  QQuickItem* primary = find(QStringLiteral("primary"));
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->property("text").toString(), QStringLiteral("Turn on"));
  EXPECT_TRUE(primary->isEnabled()) << "the first run's assistant step";
}

// The window with its agent server listening on a port the system picks, so parallel runs never
// race for one.
class ServingLiveWindow : public LiveWindow {
 protected:
  ServingLiveWindow() { serverOptions.port = 0; }
};

// An agent moves a conversation of the Your-turn card to Nothing to do through the agent server:
// the card drops it at once, without the owner leaving Today.
TEST_F(ServingLiveWindow, TodayCardsFollowAnAgentsChange) {
  const std::filesystem::path peers = std::filesystem::path(NORL_SOURCE_DIR) / "tests/peers";
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed under tests/peers (./dev test installs it)";
  server->start();
  const auto [agent, token] = server->createAgent("Walker", AgentClient::other, AgentLevel::send);
  deliver();
  settle();

  // The card's first row is a conversation of the owner's turn.
  const QString rowId = env->todayRowsModel()->rowIdAt(0);
  ASSERT_TRUE(rowId.startsWith(QStringLiteral("c:"))) << rowId.toStdString();
  const QString id = rowId.mid(2);
  ASSERT_TRUE(find(QStringLiteral("needsRow:c:") + id)) << "the card shows it first";

  QTemporaryDir dir;
  const QString calls = dir.filePath(QStringLiteral("calls.json"));
  QFile file(calls);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QStringLiteral(R"([{"name":"update_conversations","arguments":{"ids":["%1"],)"
                            R"("state":"fyi","reason":"A newsletter."}}])")
                 .arg(id)
                 .toUtf8());
  file.close();
  int status = 0;
  const std::string output =
      runShell("node " + (peers / "mcp-tools-client.mjs").string() + " " + server->endpoint() +
                   " " + token + " " + calls.toStdString() + " 2>&1",
               &status);
  ASSERT_EQ(status, 0) << output;
  ASSERT_EQ(output.find("\"isError\":true"), std::string::npos) << output;
  deliver();
  settle();
  EXPECT_FALSE(find(QStringLiteral("needsRow:c:") + id)) << "the card still shows the moved row";
}

}  // namespace
}  // namespace norl
