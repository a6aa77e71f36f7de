// The main window by keyboard alone, as a new owner uses it: the real window with its menu bar
// and key router (offscreen), every key sent to the window the way the desktop sends it.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAccessible>
#include <QColor>
#include <QImage>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/design/DesignTokens.h"
#include "app/shell/KeyRouter.h"
#include "app/shell/NorlApp.h"
#include "app/state/shell/UIState.h"
#include "app/support/AppFixture.h"
#include "app/support/WindowWalk.h"
#include "core/demo/DemoData.h"
#include "core/models/Conversation.h"
#include "core/models/Event.h"
#include "core/util/Clock.h"

namespace norl {
namespace {

using walk::settle;

class KeyboardWalk : public AppFixture {
 protected:
  // A weekday morning, so the snooze panel offers three presets.
  KeyboardWalk() { clock.set(berlin(2026, 3, 25, 9, 18)); }

  void open(bool sample = true) {
    if (sample) DemoData::seed(store, clock.now());
    makeEnv();
    shell = std::make_unique<NorlApp>(*env, true);
    shell->showMain();
    window = qobject_cast<QQuickWindow*>(shell->mainWindow());
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    settle();
  }
  void TearDown() override {
    DesignTokens::shared().setDark(false);
    DesignTokens::shared().setIncreasedContrast(false);
    shell.reset();
    KeyRouter::shared().install(nullptr, nullptr);
  }

  UIState& ui() { return *env->ui(); }
  void key(int k, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window, static_cast<Qt::Key>(k), modifiers);
    settle();
  }
  void type(const QString& text) {
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
    settle();
  }
  QQuickItem* find(const char* name) {
    QQuickItem* found = nullptr;
    QTest::qWaitFor([&] { return (found = walk::find(*window, QLatin1String(name))) != nullptr; },
                    2000);
    return found;
  }
  bool focusIn(const char* name) {
    QQuickItem* item = walk::find(*window, QLatin1String(name));
    return item && QTest::qWaitFor([&] { return walk::hasFocusIn(*window, item); }, 1000);
  }
  // Whether exactly one focus ring shows in the window, and it surrounds the named control.
  bool ringShows(const char* name) {
    QQuickItem* item = walk::find(*window, QLatin1String(name));
    if (!item) return false;
    std::vector<QQuickItem*> rings;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
      for (QQuickItem* child : at->childItems()) {
        if (!child->isVisible()) continue;
        if (walk::isType(child, QStringLiteral("FocusRing"))) rings.push_back(child);
        collect(child);
      }
    };
    collect(window->contentItem());
    if (rings.size() != 1) return false;
    const QRectF ring = rings[0]->mapRectToScene(rings[0]->boundingRect());
    const QRectF control = item->mapRectToScene(item->boundingRect());
    return ring.contains(control.center()) && ring.width() < control.width() + 40;
  }
  // The room between the inner edge of the ring that shows and where the named control's texts
  // start (a ring drawn on the first letter reads as a stroke of it).
  double roomInsideRing(const char* name) {
    QQuickItem* item = walk::find(*window, QLatin1String(name));
    QQuickItem* ring = walk::findType(*window, QStringLiteral("FocusRing"));
    if (!item || !ring) return -1;
    const qreal border = ring->property("border").value<QObject*>()->property("width").toReal();
    const qreal inner = ring->mapToScene(QPointF()).x() + border;
    double room = 1000;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* at) {
      for (QQuickItem* child : at->childItems()) {
        if (!child->isVisible()) continue;
        const bool text =
            child->inherits("QQuickText") ||
            QString::fromLatin1(child->metaObject()->className()).contains(u"TabularText");
        if (text && !child->property("text").toString().isEmpty())
          room = std::min(room, child->mapToScene(QPointF()).x() - inner);
        visit(child);
      }
    };
    visit(item);
    return room;
  }
  // The focus rings that show in the window.
  int ringsShown() {
    int count = 0;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* at) {
      for (QQuickItem* child : at->childItems()) {
        if (!child->isVisible()) continue;
        if (walk::isType(child, QStringLiteral("FocusRing"))) ++count;
        visit(child);
      }
    };
    visit(window->contentItem());
    return count;
  }
  // Presses Tab until the keyboard is in the named control (false when a walk round the window
  // never reaches it).
  bool tabTo(const char* name) {
    for (int i = 0; i < 60; ++i) {
      if (QQuickItem* item = walk::find(*window, QLatin1String(name));
          item && walk::hasFocusIn(*window, item))
        return true;
      key(Qt::Key_Tab);
    }
    return false;
  }
  // The name of the control with the keyboard: the focused item's or its nearest named holder's.
  QString focusName() {
    for (QQuickItem* f = window->activeFocusItem(); f; f = f->parentItem())
      if (!f->objectName().isEmpty()) return f->objectName();
    return {};
  }
  // The names the keyboard passes through, one Tab at a time, once round the window.
  QStringList tabWalk() {
    QStringList names;
    QQuickItem* first = nullptr;
    for (int i = 0; i < 80; ++i) {
      key(Qt::Key_Tab);
      if (!first)
        first = window->activeFocusItem();
      else if (window->activeFocusItem() == first)
        break;
      names.push_back(focusName());
    }
    return names;
  }
  QString firstNeedsYou() {
    for (const auto& c : env->conversations())
      if (c.state == ConversationState::needsYou) return QString::fromStdString(c.id);
    return {};
  }

  std::unique_ptr<NorlApp> shell;
  QQuickWindow* window = nullptr;
};

// Ctrl+N, an address, Tab, Tab, Space: the space goes into the text, nothing is sent. Tab walks
// To, Subject, the text, Cancel and Send, and the control with the keyboard shows a ring.
TEST_F(KeyboardWalk, NewMessageSheetTabsThroughItsFieldsInOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  key(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(ui().showNewMessage());
  ASSERT_TRUE(find("toField"));
  EXPECT_TRUE(focusIn("toField"));
  type(QStringLiteral("ana@example.com"));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focusIn("subjectField"));
  EXPECT_TRUE(ringShows("subjectField"));
  EXPECT_FALSE(ringShows("toField"));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focusIn("bodyField"));
  key(Qt::Key_Space);
  EXPECT_TRUE(ui().showNewMessage()) << "Space went to a button";
  EXPECT_EQ(walk::find(*window, QStringLiteral("bodyField"))->property("text").toString(),
            QStringLiteral(" "));

  key(Qt::Key_Tab);
  EXPECT_TRUE(focusIn("cancelButton")) << "Tab leaves the text for Cancel";
  EXPECT_TRUE(ringShows("cancelButton"));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focusIn("sendButton"));
  EXPECT_TRUE(ringShows("sendButton"));
  EXPECT_FALSE(ringShows("cancelButton"));
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(focusIn("bodyField")) << "Shift+Tab walks back into the text";
  EXPECT_EQ(walk::find(*window, QStringLiteral("bodyField"))->property("text").toString(),
            QStringLiteral(" "));
}

// With a sheet open, the single-key shortcuts stay off the window behind it, on a button and in
// a field alike; the sheet's Escape closes it even from a field.
TEST_F(KeyboardWalk, KeysPressedInASheetStayInIt) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto selectedBefore = ui().selectedConversationId();
  key(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(find("toField"));
  type(QStringLiteral("dl"));
  EXPECT_EQ(walk::find(*window, QStringLiteral("toField"))->property("text").toString(),
            QStringLiteral("dl"));
  key(Qt::Key_Tab);
  key(Qt::Key_Tab);
  key(Qt::Key_Tab);
  ASSERT_TRUE(focusIn("cancelButton"));
  for (int k : {Qt::Key_D, Qt::Key_L, Qt::Key_2, Qt::Key_J, Qt::Key_Down, Qt::Key_Return}) key(k);
  EXPECT_EQ(ui().place(), Place::today) << "a key reached the window behind the sheet";
  EXPECT_EQ(ui().selectedConversationId(), selectedBefore);
  EXPECT_FALSE(ui().conversationOpen());

  // Return on the focused Cancel closed the sheet; a new one closes on Escape from To.
  EXPECT_FALSE(ui().showNewMessage());
  key(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(find("toField"));
  key(Qt::Key_Escape);
  EXPECT_FALSE(ui().showNewMessage());
  // Behind no sheet the same keys act again.
  key(Qt::Key_D);
  EXPECT_EQ(ui().place(), Place::calendar);
}

// The snooze panel by keyboard: it opens on its first choice, the arrows move between its
// choices (not through the list behind it), and Return snoozes until the chosen one.
TEST_F(KeyboardWalk, SnoozePanelChoosesAPresetByKeyboard) {
  ASSERT_NO_FATAL_FAILURE(open());
  key(Qt::Key_2);
  ASSERT_EQ(ui().place(), Place::mail);
  const QString id = firstNeedsYou();
  env->select(id.toStdString(), false);
  settle();
  key(Qt::Key_S);
  ASSERT_TRUE(ui().snoozeOpen());
  const auto options = env->snoozeOptions();
  ASSERT_EQ(options.size(), 3u);
  QQuickItem* pick = find("pickDate");
  ASSERT_TRUE(pick);
  for (int k : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Up})
    key(k);
  EXPECT_TRUE(ui().snoozeOpen()) << "an arrow closed the panel";
  EXPECT_EQ(QString::fromStdString(ui().selectedConversationId().value_or("")), id)
      << "an arrow moved the list behind the panel";
  key(Qt::Key_Return);
  EXPECT_FALSE(ui().snoozeOpen());
  EXPECT_FALSE(ui().conversationOpen()) << "Return opened the conversation beneath";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        env->waitForWorkers();
        deliver();
        return store.get<Conversation>(id.toStdString())->snoozedUntil.has_value();
      },
      2000));
  EXPECT_EQ(*store.get<Conversation>(id.toStdString())->snoozedUntil, options[1].date)
      << "the second preset";

  // Escape closes it; the list stays where it was.
  key(Qt::Key_S);
  ASSERT_TRUE(ui().snoozeOpen());
  const auto selected = ui().selectedConversationId();
  key(Qt::Key_Escape);
  EXPECT_FALSE(ui().snoozeOpen());
  EXPECT_EQ(ui().selectedConversationId(), selected);
}

// A context menu takes its keys: Escape closes it (the router used to swallow it), and the
// arrows move within it rather than through the list.
TEST_F(KeyboardWalk, EscapeClosesAContextMenu) {
  ASSERT_NO_FATAL_FAILURE(open());
  key(Qt::Key_2);
  const QString id = firstNeedsYou();
  env->select(id.toStdString(), false);
  settle();
  QQuickItem* row = find(("row-" + id.toStdString()).c_str());
  ASSERT_TRUE(row);
  QTest::mouseClick(window, Qt::RightButton, {},
                    row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
  settle();
  QQuickItem* menu = walk::findType(*window, QStringLiteral("NorlMenuItem"));
  ASSERT_TRUE(menu) << "the context menu opened";
  key(Qt::Key_Down);
  EXPECT_EQ(QString::fromStdString(ui().selectedConversationId().value_or("")), id);
  key(Qt::Key_Escape);
  EXPECT_FALSE(walk::findType(*window, QStringLiteral("NorlMenuItem"))) << "the menu stayed";
  EXPECT_EQ(QString::fromStdString(ui().selectedConversationId().value_or("")), id);
}

// A shortcut pressed on the first-run screen does nothing there, and nothing of it is replayed
// once the owner looks around with the sample data. The first run's sheets take Tab too: the
// iCloud form's password and the Google sheet's secret are in the chain.
TEST_F(KeyboardWalk, FirstRunKeepsItsKeysAndTabsThroughItsSheets) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  ASSERT_TRUE(ui().firstRunActive());
  for (int k : {Qt::Key_3, Qt::Key_D, Qt::Key_S}) key(k);
  key(Qt::Key_N, Qt::ControlModifier);
  key(Qt::Key_K, Qt::ControlModifier);
  EXPECT_FALSE(ui().showNewMessage());
  EXPECT_FALSE(ui().commandBarOpen());

  QQuickItem* firstRun = walk::findType(*window, QStringLiteral("FirstRunView"));
  ASSERT_TRUE(firstRun);
  firstRun->setProperty("addingICloud", true);
  ASSERT_TRUE(find("appleAccount"));
  EXPECT_TRUE(focusIn("appleAccount"));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focusIn("appPassword"));
  EXPECT_TRUE(ringShows("appPassword"));
  key(Qt::Key_Escape);
  EXPECT_FALSE(firstRun->property("addingICloud").toBool());

  ui().setAskingGoogleClient(true);
  ASSERT_TRUE(find("clientIdField"));
  EXPECT_TRUE(focusIn("clientIdField"));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focusIn("clientSecretField"));
  key(Qt::Key_Escape);
  EXPECT_FALSE(ui().askingGoogleClient());

  env->loadSampleData();
  settle();
  ASSERT_FALSE(ui().firstRunActive());
  EXPECT_EQ(ui().place(), Place::today);
  EXPECT_FALSE(ui().showNewMessage()) << "the Ctrl+N of the first run came back";
  EXPECT_FALSE(ui().commandBarOpen());
  EXPECT_FALSE(ui().snoozeOpen());
}

// F10 opens the menu bar from the keyboard, its menus show their shortcuts, Escape closes them;
// the bar and the tool tips are drawn with the tokens, so a dark window has a dark bar and tips.
TEST_F(KeyboardWalk, MenuBarOpensWithF10AndFollowsTheScheme) {
  ASSERT_NO_FATAL_FAILURE(open());
  DesignTokens& tokens = DesignTokens::shared();
  tokens.setDark(true);
  settle();
  key(Qt::Key_F10);
  QQuickItem* item = walk::findWhere(*window, [](QQuickItem* i) {
    return walk::isType(i, QStringLiteral("NorlMenuItem")) &&
           i->property("text").toString() == QLatin1String("New Message");
  });
  ASSERT_TRUE(item) << "F10 opened no menu";
  QQuickItem* shortcut = walk::findWhere(*window, [&](QQuickItem* i) {
    return i->objectName() == QLatin1String("shortcut") && item->isAncestorOf(i);
  });
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(shortcut->property("text").toString(), QStringLiteral("Ctrl+N"));
  key(Qt::Key_Escape);
  EXPECT_FALSE(walk::findType(*window, QStringLiteral("NorlMenuItem"))) << "Escape left it open";
  EXPECT_FALSE(ui().showNewMessage());

  auto* bar = window->property("menuBar").value<QQuickItem*>();
  ASSERT_TRUE(bar);
  auto* ground = bar->property("background").value<QQuickItem*>();
  ASSERT_TRUE(ground);
  EXPECT_EQ(ground->property("color").value<QColor>(), tokens.raised());

  // A tool tip shown in the dark window reads in the dark scheme's colours.
  QQmlComponent component(&shell->engine());
  component.setData(
      "import QtQuick\nimport QtQuick.Controls\n"
      "Item { id: tipped; width: 20; height: 20\n"
      "  Component.onCompleted: Qt.callLater(() => tipped.ToolTip.show(\"Tip\")) }",
      QUrl(QStringLiteral("qrc:/walk/tip.qml")));
  std::unique_ptr<QObject> tipped(component.create());
  ASSERT_TRUE(tipped) << component.errorString().toStdString();
  qobject_cast<QQuickItem*>(tipped.get())->setParentItem(window->contentItem());
  QQuickItem* tip = nullptr;
  QTest::qWaitFor(
      [&] {
        tip = walk::findWhere(*window, [](QQuickItem* i) {
          return i->inherits("QQuickText") &&
                 i->property("text").toString() == QLatin1String("Tip");
        });
        return tip != nullptr;
      },
      2000);
  ASSERT_TRUE(tip) << "no tool tip showed";
  EXPECT_EQ(tip->property("color").value<QColor>(), tokens.textPrimary());
}

// Tab reaches the whose-turn tabs and then the list; on the tabs Left and Right choose the
// neighbouring tab, in the list the arrows move the selection and the selected row shows the
// ring. In Calendar the mode switch takes Left and Right from the range.
TEST_F(KeyboardWalk, SegmentsTabsAndTheListTakeTheKeyboardByTab) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  ASSERT_TRUE(tabTo("fullFilters"));
  const QString first = ui().mailFilterText();
  EXPECT_TRUE(ringShows(("tab-" + first).toLatin1().constData()));
  key(Qt::Key_Right);
  const QString second = ui().mailFilterText();
  EXPECT_NE(second, first) << "Right chose no other tab";
  EXPECT_TRUE(focusIn("fullFilters"));
  EXPECT_TRUE(ringShows(("tab-" + second).toLatin1().constData()));
  key(Qt::Key_Left);
  EXPECT_EQ(ui().mailFilterText().toStdString(), first.toStdString());

  key(Qt::Key_Tab);
  ASSERT_TRUE(focusIn("mailList")) << "Tab goes from the tabs into the list";
  key(Qt::Key_Down);
  const QString selected = ui().selectedConversationIdText();
  ASSERT_FALSE(selected.isEmpty());
  EXPECT_TRUE(ringShows(("row-" + selected).toLatin1().constData()));
  key(Qt::Key_Down);
  EXPECT_NE(ui().selectedConversationIdText(), selected);
  EXPECT_TRUE(ringShows(("row-" + ui().selectedConversationIdText()).toLatin1().constData()))
      << "the ring follows the selection";

  // The account scope is in the chain and opens its menu on Space.
  QQuickItem* scope = walk::findType(*window, QStringLiteral("ScopeMenu"));
  ASSERT_TRUE(scope);
  for (int i = 0; i < 60 && !walk::hasFocusIn(*window, scope); ++i) key(Qt::Key_Tab);
  ASSERT_TRUE(walk::hasFocusIn(*window, scope)) << "Tab never reaches the account scope";
  scope->setObjectName(QStringLiteral("scope"));
  EXPECT_GE(roomInsideRing("scope"), 4.0) << "the ring touches the scope's label";
  key(Qt::Key_Space);
  EXPECT_TRUE(walk::findType(*window, QStringLiteral("NorlMenuItem"))) << "Space opened no menu";
  key(Qt::Key_Escape);
  EXPECT_FALSE(walk::findType(*window, QStringLiteral("NorlMenuItem")));

  // Return on a button the owner tabbed to presses it rather than opening the selection.
  ASSERT_TRUE(tabTo("newMessage"));
  key(Qt::Key_Return);
  EXPECT_TRUE(ui().showNewMessage());
  key(Qt::Key_Escape);
  ASSERT_FALSE(ui().showNewMessage());

  ui().setPlaceText(QStringLiteral("calendar"));
  ui().setCalendarModeText(QStringLiteral("week"));
  settle();
  ASSERT_TRUE(tabTo("modeSwitch"));
  EXPECT_TRUE(ringShows("modeSwitch"));
  QQuickItem* rangeText = walk::find(*window, QStringLiteral("rangeText"));
  ASSERT_TRUE(rangeText);
  const QString range = rangeText->property("text").toString();
  key(Qt::Key_Right);
  EXPECT_EQ(ui().calendarModeText().toStdString(), "list");
  key(Qt::Key_Left);
  key(Qt::Key_Left);
  EXPECT_EQ(ui().calendarModeText().toStdString(), "day");
  key(Qt::Key_Left);
  EXPECT_EQ(ui().calendarModeText().toStdString(), "day") << "Left stops at the first segment";
  key(Qt::Key_Right);
  EXPECT_EQ(ui().calendarModeText().toStdString(), "week");
  EXPECT_EQ(rangeText->property("text").toString().toStdString(), range.toStdString())
      << "the arrows moved the range";
}

// The sending account by keyboard: Shift+Tab from To reaches the picker, Space opens its list
// on the chosen account, Down and Return choose the next one, and the keyboard comes back.
TEST_F(KeyboardWalk, FromPickerChoosesAnAccountByKeyboard) {
  ASSERT_NO_FATAL_FAILURE(open());
  key(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(find("toField"));
  ASSERT_TRUE(focusIn("toField"));
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_TRUE(focusIn("fromPicker"));
  EXPECT_TRUE(ringShows("fromPicker"));
  QQuickItem* picker = walk::find(*window, QStringLiteral("fromPicker"));
  const QString before = picker->property("accountId").toString();
  const QVariantList accounts = picker->property("accounts").toList();
  ASSERT_GE(accounts.size(), 2);
  key(Qt::Key_Space);
  QQuickItem* focused = window->activeFocusItem();
  ASSERT_TRUE(focused && focused->inherits("QQuickAbstractButton")) << "the list has no keyboard";
  // The list's surface lies under every entry (a list of no size draws its entries over the
  // fields beneath).
  QQuickItem* surface = focused->parentItem();
  while (surface && !surface->inherits("QQuickPopupItem")) surface = surface->parentItem();
  ASSERT_TRUE(surface);
  EXPECT_GE(surface->height(), accounts.size() * focused->height());
  EXPECT_GE(surface->width(), focused->width());
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  const QString after = picker->property("accountId").toString();
  EXPECT_NE(after, before);
  EXPECT_TRUE(focusIn("fromPicker")) << "the keyboard did not come back to the picker";
  EXPECT_TRUE(ui().showNewMessage());
}

// The new event's calendar by keyboard: Tab from the title, past the times, reaches the menu,
// Space opens its list on the chosen calendar, Escape closes it back to the menu without closing
// the sheet, Down opens it again, Down and Return choose the next, and the event is made in that
// calendar.
TEST_F(KeyboardWalk, NewEventCalendarMenuChoosesByKeyboard) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui().setPlaceText(QStringLiteral("calendar"));
  settle();
  key(Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(find("titleField"));
  ASSERT_TRUE(focusIn("titleField"));
  type(QStringLiteral("Kiln"));
  // Past "Starts" and "Ends".
  for (int i = 0; i < 3; ++i) key(Qt::Key_Tab);
  ASSERT_TRUE(focusIn("calendarMenu")) << "Tab from the title did not reach the calendar menu";
  EXPECT_TRUE(ringShows("calendarMenu"));
  // The sheet is the popup whose surface holds the menu.
  QObject* owner = nullptr;
  for (QQuickItem* i = walk::find(*window, QStringLiteral("calendarMenu")); i && !owner;
       i = i->parentItem())
    if (i->parent() && i->parent()->property("calendarId").isValid()) owner = i->parent();
  ASSERT_TRUE(owner) << "no sheet holds the menu";
  const QString before = owner->property("calendarId").toString();
  const QVariantList options = owner->property("options").toList();
  ASSERT_GE(options.size(), 2);
  int at = 0;
  while (at < options.size() && options[at].toMap()[QStringLiteral("id")].toString() != before)
    ++at;
  ASSERT_LT(at + 1, options.size()) << "the chosen calendar is the last";
  const QString next = options[at + 1].toMap()[QStringLiteral("id")].toString();

  key(Qt::Key_Space);
  QQuickItem* focused = window->activeFocusItem();
  ASSERT_TRUE(focused && focused->inherits("QQuickAbstractButton")) << "the list has no keyboard";
  key(Qt::Key_Escape);
  EXPECT_TRUE(focusIn("calendarMenu")) << "Escape did not come back to the menu";
  EXPECT_TRUE(ui().newEventStartTime().isValid()) << "Escape in the list closed the sheet";
  key(Qt::Key_Down);
  focused = window->activeFocusItem();
  ASSERT_TRUE(focused && focused->inherits("QQuickAbstractButton")) << "Down did not open the list";
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  EXPECT_EQ(owner->property("calendarId").toString().toStdString(), next.toStdString());
  EXPECT_TRUE(focusIn("calendarMenu")) << "the keyboard did not come back to the menu";
  ASSERT_TRUE(ui().newEventStartTime().isValid()) << "picking a calendar closed the sheet";

  // Return on the title adds the event, in the calendar chosen.
  for (int i = 0; i < 3; ++i) key(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_TRUE(focusIn("titleField"));
  key(Qt::Key_Return);
  const auto made = [&]() -> std::optional<Event> {
    for (const auto& e : store.all<Event>())
      if (e.title == "Kiln") return e;
    return std::nullopt;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return made().has_value(); }, 5000)) << "no event was made";
  EXPECT_EQ(made()->calendarId, next.toStdString());
}

// The new event's times by keyboard: Tab from the title reaches "Starts", then "Ends", each
// named with its time. On the field Right moves a day and Up an hour, Shift+Up five minutes; Space
// opens the month and wheels, where Left moves the day back, and Escape closes back to the field
// with the sheet open. The event is made at the times chosen.
TEST_F(KeyboardWalk, NewEventTimesMoveByKeyboard) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui().setPlaceText(QStringLiteral("calendar"));
  settle();
  key(Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(find("titleField"));
  ASSERT_TRUE(focusIn("titleField"));
  type(QStringLiteral("Glaze"));
  QObject* sheet = nullptr;
  for (QQuickItem* i = walk::find(*window, QStringLiteral("startsPicker")); i && !sheet;
       i = i->parentItem())
    if (i->parent() && i->parent()->property("calendarId").isValid()) sheet = i->parent();
  ASSERT_TRUE(sheet);
  const Date from = UIState::fromDateTime(sheet->property("from").toDateTime());
  const Date to = UIState::fromDateTime(sheet->property("to").toDateTime());
  const auto heard = [&](const char* name) {
    QAccessibleInterface* said =
        QAccessible::queryAccessibleInterface(walk::find(*window, QLatin1String(name)));
    return said ? said->text(QAccessible::Name) + QStringLiteral(" | ") +
                      said->text(QAccessible::Description)
                : QString();
  };

  key(Qt::Key_Tab);
  ASSERT_TRUE(focusIn("startsPicker")) << "Tab from the title did not reach Starts";
  EXPECT_TRUE(ringShows("startsPicker"));
  const QString startsBefore = heard("startsPicker");
  EXPECT_TRUE(startsBefore.startsWith(QStringLiteral("Starts | "))) << startsBefore.toStdString();
  key(Qt::Key_Right);
  key(Qt::Key_Up);
  key(Qt::Key_Space);
  QQuickItem* focused = window->activeFocusItem();
  ASSERT_TRUE(focused &&
              !walk::find(*window, QStringLiteral("startsPicker"))->isAncestorOf(focused) &&
              focused != walk::find(*window, QStringLiteral("startsPicker")))
      << "Space did not open the month and wheels";
  key(Qt::Key_Right);
  key(Qt::Key_Left);
  key(Qt::Key_Left);
  key(Qt::Key_Escape);
  EXPECT_TRUE(focusIn("startsPicker")) << "Escape did not come back to Starts";
  ASSERT_TRUE(ui().newEventStartTime().isValid()) << "Escape in the wheels closed the sheet";
  EXPECT_NEAR(toSeconds(UIState::fromDateTime(sheet->property("from").toDateTime())),
              toSeconds(from) + 3600, 1);
  EXPECT_NE(heard("startsPicker"), startsBefore) << "Starts is not heard with its new time";

  key(Qt::Key_Tab);
  ASSERT_TRUE(focusIn("endsPicker")) << "Tab from Starts did not reach Ends";
  EXPECT_TRUE(heard("endsPicker").startsWith(QStringLiteral("Ends | ")));
  key(Qt::Key_Right);
  key(Qt::Key_Up, Qt::ShiftModifier);
  key(Qt::Key_Up);
  key(Qt::Key_Return);
  key(Qt::Key_Return);
  EXPECT_TRUE(focusIn("endsPicker")) << "Return in the wheels did not close back to Ends";

  for (int i = 0; i < 2; ++i) key(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_TRUE(focusIn("titleField"));
  key(Qt::Key_Return);
  const auto made = [&]() -> std::optional<Event> {
    for (const auto& e : store.all<Event>())
      if (e.title == "Glaze") return e;
    return std::nullopt;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return made().has_value(); }, 5000)) << "no event was made";
  EXPECT_NEAR(toSeconds(made()->start), toSeconds(from) + 3600, 1);
  // The end went along with the start's hour, then moved by its own keys.
  EXPECT_NEAR(toSeconds(made()->end), toSeconds(to) + 3600 + 86400 + 3600 + 300, 1);
}

// Closing the new event sheet, by Escape or by adding the event, leaves the keyboard in the
// Calendar with its ring: on the control the sheet was opened from, or, opened by its shortcut
// while no control had the keyboard, on the week.
TEST_F(KeyboardWalk, ClosingTheNewEventSheetLeavesTheKeyboardInTheCalendar) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui().setPlaceText(QStringLiteral("calendar"));
  settle();
  const auto inCalendar = [&] {
    QQuickItem* content = walk::find(*window, QStringLiteral("calendarContent"));
    QQuickItem* now = window->activeFocusItem();
    return content && now && now != content && content->isAncestorOf(now) && now->isVisible();
  };
  struct Case {
    const char* from;  // the control with the keyboard when the sheet opens; empty: none
    bool add;          // closed by Return on the title rather than by Escape
  };
  for (const Case c :
       {Case{"", false}, Case{"todayButton", false}, Case{"", true}, Case{"nextButton", true}}) {
    SCOPED_TRACE(std::string(c.from) + (c.add ? " add" : " escape"));
    if (*c.from)
      ASSERT_TRUE(tabTo(c.from));
    else
      window->contentItem()->forceActiveFocus();
    key(Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(focusIn("titleField"));
    if (c.add) type(QStringLiteral("Trim"));
    key(c.add ? Qt::Key_Return : Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui().newEventStartTime().isValid(); }, 2000))
        << "the sheet did not close";
    settle();
    EXPECT_TRUE(inCalendar()) << "the keyboard is on " << focusName().toStdString();
    if (*c.from) {
      EXPECT_TRUE(focusIn(c.from));
      EXPECT_TRUE(ringShows(c.from));
    } else {
      EXPECT_EQ(ringsShown(), 1) << "at " << focusName().toStdString();
    }
  }
}

// The ring is the accent in either scheme, wider with increased contrast, and drawn where it
// stands (nothing covers it).
TEST_F(KeyboardWalk, FocusRingFollowsTheSchemeAndContrast) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui().setPlaceText(QStringLiteral("calendar"));
  settle();
  ASSERT_TRUE(tabTo("modeSwitch"));
  DesignTokens& tokens = DesignTokens::shared();
  for (const bool dark : {false, true})
    for (const bool contrast : {false, true}) {
      tokens.setDark(dark);
      tokens.setIncreasedContrast(contrast);
      settle();
      const std::string which =
          std::string(dark ? "dark" : "light") + (contrast ? ", contrast" : "");
      QQuickItem* ring = walk::findWhere(
          *window, [](QQuickItem* i) { return walk::isType(i, QStringLiteral("FocusRing")); });
      ASSERT_TRUE(ring) << which;
      const QColor accent = tokens.accent();
      const auto* border = ring->property("border").value<QObject*>();
      ASSERT_TRUE(border) << which;
      EXPECT_EQ(border->property("color").value<QColor>(), accent) << which;
      EXPECT_EQ(border->property("width").toReal(), contrast ? 3.0 : 2.0) << which;
      // The middle of the ring's left side, as drawn.
      const QImage shot = window->grabWindow();
      const QRectF box = ring->mapRectToScene(ring->boundingRect());
      const QColor drawn = shot.pixelColor(QPoint(int(box.left() + 1), int(box.center().y())) *
                                           shot.devicePixelRatio());
      EXPECT_LE(std::abs(drawn.red() - accent.red()) + std::abs(drawn.green() - accent.green()) +
                    std::abs(drawn.blue() - accent.blue()),
                24)
          << which << ": drawn " << drawn.name().toStdString() << ", accent "
          << accent.name().toStdString();
    }
}

// Today by keyboard: Tab walks the page as it reads (the corner's buttons, the owner's turn row by
// row, then the day's agenda), each row shows the ring, Return and Space act as a click, Escape
// leaves a row.
TEST_F(KeyboardWalk, TodayRowsTakeTheKeyboardInReadingOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_EQ(ui().place(), Place::today);
  // Today opens with the keyboard on its first row; the walk starts in the sidebar before it.
  QQuickItem* place = walk::findWhere(
      *window, [](QQuickItem* item) { return item->property("title").toString() == u"Today"; });
  ASSERT_TRUE(place);
  place->forceActiveFocus(Qt::TabFocusReason);
  const QStringList names = tabWalk();
  const auto positions = [&](const QString& prefix) {
    std::vector<qsizetype> at;
    for (qsizetype i = 0; i < names.size(); ++i)
      if (names[i].startsWith(prefix)) at.push_back(i);
    return at;
  };
  const auto needs = positions(QStringLiteral("needsRow:"));
  const auto agenda = positions(QStringLiteral("agendaRow:"));
  const qsizetype corner = names.indexOf(QStringLiteral("newMessageButton"));
  ASSERT_GE(needs.size(), 2u) << names.join(u' ').toStdString();
  ASSERT_FALSE(agenda.empty()) << names.join(u' ').toStdString();
  ASSERT_GE(corner, 0);
  EXPECT_LT(corner, needs.front()) << "the corner's buttons come first";
  EXPECT_EQ(needs.back() - needs.front() + 1, qsizetype(needs.size()))
      << "the rows follow each other";
  EXPECT_LT(needs.back(), agenda.front()) << "the owner's turn before the agenda beside it";
  // Each row below the one before.
  const auto yOf = [&](qsizetype i) {
    QQuickItem* row = walk::find(*window, names[i]);
    return row ? row->mapToScene(QPointF()).y() : -1.0;
  };
  for (size_t i = 1; i < needs.size(); ++i) EXPECT_GT(yOf(needs[i]), yOf(needs[i - 1]));

  // The rings of the fold and an agenda row keep clear of their first letters.
  for (const QString& name : {QStringLiteral("foldButton"), names[agenda.front()]}) {
    ASSERT_TRUE(tabTo(name.toLatin1().constData())) << name.toStdString();
    EXPECT_GE(roomInsideRing(name.toLatin1().constData()), 4.0) << name.toStdString();
  }

  // A Today item (not a conversation): Space selects it; Escape leaves the row.
  const auto item = std::find_if(names.begin(), names.end(), [](const QString& n) {
    return n.startsWith(QLatin1String("needsRow:")) && !n.startsWith(QLatin1String("needsRow:c:"));
  });
  ASSERT_NE(item, names.end()) << names.join(u' ').toStdString();
  const QString first = *item;
  ASSERT_TRUE(tabTo(first.toLatin1().constData()));
  EXPECT_TRUE(ringShows(first.toLatin1().constData()));
  key(Qt::Key_Space);
  EXPECT_EQ(ui().todaySelectionText(), first.mid(9)) << "Space did not act as a click";
  key(Qt::Key_Escape);
  EXPECT_FALSE(focusIn(first.toLatin1().constData())) << "Escape left the keyboard in the row";
  EXPECT_FALSE(ringShows(first.toLatin1().constData()));
  EXPECT_EQ(ui().place(), Place::today);
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_FALSE(focusName().startsWith(QLatin1String("needsRow:")))
      << "Shift+Tab from the card went back into its rows";

  // A conversation's row opens it at once on Return.
  const auto conversation = std::find_if(names.begin(), names.end(), [](const QString& n) {
    return n.startsWith(QLatin1String("needsRow:c:"));
  });
  ASSERT_NE(conversation, names.end());
  ASSERT_TRUE(tabTo(conversation->toLatin1().constData()));
  key(Qt::Key_Return);
  EXPECT_EQ(ui().place(), Place::mail);
  EXPECT_TRUE(ui().conversationOpen());
  EXPECT_EQ(ui().selectedConversationIdText(), conversation->mid(11));
}

// The week grid's events by keyboard: Tab walks them day by day, top to bottom, scrolled into
// view, and goes on past the last; Return opens the event's panel, Escape closes it and then
// leaves the grid; Shift+Tab comes back in at the last event. The day view too.
TEST_F(KeyboardWalk, WeekGridEventsTakeTheKeyboardInReadingOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui().setPlaceText(QStringLiteral("calendar"));
  ui().setCalendarModeText(QStringLiteral("week"));
  settle();
  QQuickItem* layer = find("blockLayer");
  QQuickItem* scroll = find("gridScroll");
  ASSERT_TRUE(layer && scroll);
  const int count = layer->property("blocks").value<QAbstractItemModel*>()->rowCount();
  ASSERT_GE(count, 3);
  // From the header, which comes before the grid.
  ASSERT_TRUE(find("todayButton"));
  find("todayButton")->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(tabTo("blockFocus"));
  QQuickItem* proxy = walk::find(*window, QStringLiteral("blockFocus"));
  const double gutter = layer->property("gutter").toDouble();
  const double column = layer->property("columnWidth").toDouble();
  QStringList seen;
  QPointF before(-1, -1);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(focusIn("blockFocus")) << "Tab left the grid after " << i << " of " << count;
    EXPECT_TRUE(ringShows("blockFocus")) << i;
    seen.push_back(proxy->property("blockId").toString());
    const QPointF at(std::floor((proxy->x() - gutter) / column), proxy->y());
    EXPECT_TRUE(at.x() > before.x() || (at.x() == before.x() && at.y() >= before.y()))
        << "block " << i << " is not after the one before in reading order";
    before = at;
    const QRectF shown = proxy->mapRectToItem(scroll, proxy->boundingRect());
    EXPECT_TRUE(shown.top() >= 0 && shown.bottom() <= scroll->height())
        << "block " << i << " is out of view";
    key(Qt::Key_Tab);
  }
  EXPECT_FALSE(focusIn("blockFocus")) << "Tab stayed in the grid past its last event";
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_TRUE(focusIn("blockFocus"));
  EXPECT_EQ(proxy->property("blockId").toString(), seen.last())
      << "Shift+Tab came back at the last";

  key(Qt::Key_Return);
  EXPECT_EQ(ui().selectedEventIdText(), seen.last()) << "Return did not open the event";
  // The open panel has the keyboard: Tab goes round its own controls, not on to the events
  // beneath it.
  ASSERT_TRUE(focusIn("eventPanel")) << "the panel did not take the keyboard";
  for (int i = 0; i < 5; ++i) {
    key(Qt::Key_Tab);
    EXPECT_TRUE(focusIn("eventPanel"))
        << "Tab " << i << " left the open panel for " << focusName().toStdString();
    EXPECT_EQ(ui().selectedEventIdText(), seen.last());
  }
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(focusIn("eventPanel")) << "Shift+Tab left the open panel";
  key(Qt::Key_Escape);
  EXPECT_EQ(ui().selectedEventIdText(), QString());
  EXPECT_TRUE(focusIn("blockFocus")) << "closing the panel lost the keyboard";
  EXPECT_EQ(proxy->property("blockId").toString(), seen.last())
      << "the keyboard came back to another event";
  EXPECT_TRUE(ringShows("blockFocus"));
  key(Qt::Key_Space);
  EXPECT_EQ(ui().selectedEventIdText(), seen.last()) << "Space did not open the event";
  key(Qt::Key_Escape);
  key(Qt::Key_Escape);
  EXPECT_FALSE(focusIn("blockFocus")) << "Escape did not leave the grid";
  EXPECT_FALSE(ringShows("blockFocus"));
  EXPECT_EQ(ui().calendarModeText().toStdString(), "week");

  ui().setCalendarModeText(QStringLiteral("day"));
  settle();
  if (layer->property("blocks").value<QAbstractItemModel*>()->rowCount() > 0) {
    ASSERT_TRUE(tabTo("blockFocus"));
    EXPECT_TRUE(ringShows("blockFocus"));
  }
}

// The calendar's list by keyboard: Tab reaches its events with the ring, Return opens one's panel,
// which takes the keyboard, and closing it gives the keyboard back to the same row.
TEST_F(KeyboardWalk, CalendarListRowsTakeTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(open());
  ui().setPlaceText(QStringLiteral("calendar"));
  ui().setCalendarModeText(QStringLiteral("list"));
  settle();
  // From the header, which comes before the list.
  ASSERT_TRUE(find("todayButton"));
  find("todayButton")->forceActiveFocus(Qt::TabFocusReason);
  QQuickItem* list = find("eventList");
  ASSERT_TRUE(list);
  // The name of the list's row with the keyboard, or nothing.
  const auto listRow = [&] {
    const QString at = focusName();
    return at.startsWith(QLatin1String("row-")) && walk::hasFocusIn(*window, list) ? at : QString();
  };
  QString row;
  for (int i = 0; i < 60 && row.isEmpty(); ++i) {
    key(Qt::Key_Tab);
    row = listRow();
  }
  ASSERT_FALSE(row.isEmpty()) << "Tab never reached an event of the list";
  const QByteArray name = row.toLatin1();
  EXPECT_TRUE(ringShows(name.constData()));
  key(Qt::Key_Tab);
  const QString next = listRow();
  EXPECT_TRUE(!next.isEmpty() && next != row) << "Tab did not go on to the next event";
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(listRow(), row);

  key(Qt::Key_Return);
  EXPECT_EQ(ui().selectedEventIdText(), row.mid(4)) << "Return did not open the event";
  ASSERT_TRUE(focusIn("eventPanel")) << "the panel did not take the keyboard";
  key(Qt::Key_Tab);
  EXPECT_TRUE(focusIn("eventPanel")) << "Tab left the open panel";
  key(Qt::Key_Escape);
  EXPECT_EQ(ui().selectedEventIdText(), QString());
  EXPECT_EQ(listRow(), row) << "closing the panel did not give the keyboard back to its row";
  EXPECT_TRUE(ringShows(name.constData()));
  key(Qt::Key_Escape);
  EXPECT_FALSE(focusIn(name.constData())) << "Escape did not leave the row";
  EXPECT_EQ(ui().calendarModeText().toStdString(), "list");
}

// Wherever Tab stops, in each place, the owner sees where: one focus ring shows at every stop.
TEST_F(KeyboardWalk, EveryStopOfTheTabChainShowsARing) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (const char* place : {"today", "mail", "calendar"}) {
    ui().setPlaceText(QString::fromLatin1(place));
    settle();
    window->contentItem()->forceActiveFocus();
    QQuickItem* first = nullptr;
    for (int i = 0; i < 80; ++i) {
      key(Qt::Key_Tab);
      QQuickItem* at = window->activeFocusItem();
      if (!first)
        first = at;
      else if (at == first)
        break;
      EXPECT_EQ(ringsShown(), 1) << place << ": stop " << i << " at " << focusName().toStdString()
                                 << " (" << at->metaObject()->className() << ")";
    }
  }
}

// A reply sent and taken back with Undo comes back as the conversation's draft; R opens it with
// the caret after its text, so what the owner types next follows it.
TEST_F(KeyboardWalk, ADraftBroughtBackByUndoTakesTypingAtItsEnd) {
  open();
  env->go(Place::mail);
  env->select(firstNeedsYou().toStdString(), true);
  settle();
  key(Qt::Key_R);
  ASSERT_TRUE(focusIn("replyField"));
  type(QStringLiteral("First line."));
  key(Qt::Key_Return, Qt::ControlModifier);
  QQuickItem* undo = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        deliver();
        return (undo = walk::find(*window, QStringLiteral("undo"))) != nullptr;
      },
      5000))
      << "the sending card did not show";
  settle();
  QTest::mouseClick(window, Qt::LeftButton, {},
                    undo->mapToScene(QPointF(undo->width() / 2, undo->height() / 2)).toPoint());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        deliver();
        return walk::find(*window, QStringLiteral("draftCard")) != nullptr;
      },
      5000))
      << "the draft did not come back";

  key(Qt::Key_R);
  ASSERT_TRUE(focusIn("draftEditor"));
  type(QStringLiteral("XYZ"));
  EXPECT_EQ(ui().draftText().toStdString(), "First line.XYZ");
}

}  // namespace
}  // namespace norl
