// A control that goes away on its own action (a "Turn on" that gives way to a level menu, a
// "Revoke access" that takes its row, a fold that brings more rows) leaves the keyboard, and with
// it a screen reader, on what takes its place; controls that repeat on a page say whose they are.
// On a real display with a reader's client attached over the accessibility bus.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/display/LiveDisplay.h"
#include "app/display/ScreenReader.h"
#include "app/state/settings/SettingsTasks.h"
#include "app/state/shell/UIState.h"
#include "app/state/today/TodayRowsModel.h"
#include "app/support/LiveWindow.h"
#include "app/support/WindowWalk.h"
#include "core/models/AgentRecord.h"
#include "core/models/Conversation.h"
#include "core/sync/RoutineRunning.h"
#include "providers/accounts/AccountConnector.h"
#include "providers/accounts/AccountSecretStoring.h"

namespace norl {
namespace {

using test::folded;
using test::Heard;
using test::LiveDisplay;

// The name a reader reads for an item.
QString spokenName(QQuickItem* item) {
  QAccessibleInterface* said = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
  return said ? folded(said->text(QAccessible::Name)) : QString();
}

// Account secrets kept in memory.
struct HeldSecrets final : accounts::AccountSecretStoring {
  std::optional<std::string> get(const std::string& name) override {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void set(const std::string& value, const std::string& name) override { values[name] = value; }
  void remove(const std::string& name) override { values.erase(name); }
  std::map<std::string, std::string> values;
};

class KeptKeyboard : public LiveWindow {
 protected:
  void SetUp() override {
    if (!LiveDisplay::readerMissingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::readerMissingReason().toStdString();
    LiveWindow::SetUp();
    window.setPosition(0, 0);
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, test::kEventWait));
    window.installEventFilter(&through);
    settle();
  }
  void TearDown() override {
    window.removeEventFilter(&through);
    LiveWindow::TearDown();
  }

  // A key as the X server sends it (xdotool's name for it), waited for until the window has had
  // its release.
  void xkey(const char* name) {
    const int until = through.released + 1;
    ASSERT_TRUE(LiveDisplay::xdotool({QStringLiteral("key"), QLatin1String(name)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return through.released >= until; }, test::kEventWait))
        << name << " never reached the window";
    settle();
  }

  test::KeysThrough through;

  // Runs the main loop until the keyboard is on a control that takes it (Qt may put it down
  // on a container first); that control, or null.
  QQuickItem* keyboardOnAControl() {
    const auto onControl = [&] {
      QQuickItem* now = window.activeFocusItem();
      return now && now->isVisible() && now->isEnabled() && now->activeFocusOnTab();
    };
    (void)QTest::qWaitFor(onControl, 5000);
    settle();
    return onControl() ? window.activeFocusItem() : nullptr;
  }
  static std::string say(QQuickItem* item) {
    if (!item) return "nothing";
    return QString(QString::fromLatin1(item->metaObject()->className()) + " \"" + spokenName(item) +
                   "\"" + (item->isVisible() ? "" : " (hidden)"))
        .toStdString();
  }
  // The assistant page in a window tall enough for the whole page, the agents' rows shown.
  QQuickItem* assistantPage() {
    const QString shown = showTallSettings("agents");
    EXPECT_TRUE(shown.isEmpty()) << shown.toStdString();
    QQuickItem* page = findType(QStringLiteral("AgentsSettings"));
    if (page) page->setProperty("showSessions", true);
    settle();
    return page;
  }
};

// Space or Return on an assistant's "Turn on" turns the routine on with it: the button gives way
// to the assistant's level menu, which takes the keyboard, and the reader's focus goes there.
TEST_F(KeptKeyboard, TurnOnGivesTheKeyboardToTheLevelMenuThatReplacesIt) {
  QQuickItem* page = assistantPage();
  ASSERT_TRUE(page);
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  for (const char* k : {"space", "Return"}) {
    SCOPED_TRACE(k);
    env->routine()->turnOff();
    deliver();
    settle();
    // The assistants' rows come before the agents' (an agent may be called Claude too).
    QQuickItem* claude = walk::findWhere(window, [&](QQuickItem* item) {
      return page->isAncestorOf(item) && walk::isType(item, QStringLiteral("SettingsRow")) &&
             item->property("title").toString() == u"Claude";
    });
    ASSERT_TRUE(claude);
    const QPointer<QQuickItem> turnOn = walk::findWhere(window, [&](QQuickItem* item) {
      return claude->isAncestorOf(item) && item->property("text").toString() == u"Turn on";
    });
    ASSERT_TRUE(turnOn) << "no \"Turn on\" on Claude's row";
    EXPECT_EQ(spokenName(turnOn).toStdString(), "Turn on Claude") << "the reader hears whose";
    turnOn->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_NO_FATAL_FAILURE(xkey(k));
    deliver();
    QQuickItem* now = keyboardOnAControl();
    ASSERT_TRUE(now && walk::isType(now, QStringLiteral("SettingsMenu")))
        << "the keyboard is on " << say(window.activeFocusItem());
    ASSERT_TRUE(turnOn) << "the assistant's row was made anew";
    EXPECT_EQ(now->parentItem(), turnOn->parentItem()) << "a menu of another row";
    EXPECT_EQ(spokenName(now).toStdString(), "Claude");
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == u"Claude"; }))
        << "the reader is on \"" << reader.lastFocus().toStdString() << "\"";
    // Tab goes on from the menu to the next control, not past it.
    QQuickItem* next = now->nextItemInFocusChain(true);
    xkey("Tab");
    EXPECT_EQ(window.activeFocusItem(), next);
  }
}

// "Revoke access" chosen by keys from an agent's level menu takes its row away: the keyboard goes
// to a control of the page beside where the row stood, and the reader hears it.
TEST_F(KeptKeyboard, RevokingAnAgentLeavesTheKeyboardOnItsNeighbour) {
  QQuickItem* page = assistantPage();
  ASSERT_TRUE(page);
  ASSERT_FALSE(env->connectedAgents().empty());
  const std::string agent = env->connectedAgents().front().id;
  QQuickItem* row = find(QStringLiteral("agentRow:") + QString::fromStdString(agent));
  ASSERT_TRUE(row);
  QQuickItem* level = walk::findWhere(window, [&](QQuickItem* item) {
    return item->objectName() == u"agentLevelMenu" && row->isAncestorOf(item);
  });
  ASSERT_TRUE(level);
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();

  level->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_NO_FATAL_FAILURE(xkey("Return"));
  const auto highlighted = [&]() -> QString {
    QQuickItem* on = walk::findWhere(window, [](QQuickItem* item) {
      return walk::isType(item, QStringLiteral("NorlMenuItem")) &&
             item->property("highlighted").toBool() && item->width() > 0;
    });
    return on ? on->property("text").toString() : QString();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !highlighted().isEmpty(); }, test::kEventWait))
      << "Return did not open the menu";
  for (int i = 0; i < 8 && highlighted() != u"Revoke access"; ++i) xkey("Down");
  ASSERT_EQ(highlighted().toStdString(), "Revoke access");
  ASSERT_NO_FATAL_FAILURE(xkey("Return"));
  drain();
  deliver();
  for (const AgentRecord& a : env->connectedAgents()) ASSERT_NE(a.id, agent) << "not revoked";
  QQuickItem* now = keyboardOnAControl();
  ASSERT_TRUE(now && page->isAncestorOf(now))
      << "the keyboard is on " << say(window.activeFocusItem());
  const QString name = spokenName(now);
  EXPECT_FALSE(name.isEmpty());
  EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == name; }))
      << "the reader is on \"" << reader.lastFocus().toStdString() << "\", not \""
      << name.toStdString() << "\"";
}

// A control that opens a confirmation or a sheet whose end takes the control's row away: the
// account's "Remove" once confirmed, and a missing client's "Connect" once its sheet is done (its
// agent then has a row of its own). When the sheet closes the keyboard lands on a control of
// the page beside where the row stood, and the reader hears it.
TEST_F(KeptKeyboard, ASheetThatTakesItsOpenersRowAwayLeavesTheKeyboardOnThePage) {
  ASSERT_FALSE(env->accounts().empty());
  const QString account = QString::fromStdString(env->accounts().front().id);
  const struct {
    const char* tab;
    const char* page;
    std::function<QString()> opener;
    const char* finish;
    std::function<bool()> done;
  } cases[] = {
      {"accounts", "AccountsSettings", [&] { return QStringLiteral("remove-") + account; },
       "confirm", [&] { return find(QStringLiteral("remove-") + account) == nullptr; }},
      {"agents", "AgentsSettings", [] { return QStringLiteral("Connect Claude Desktop"); },
       "command",
       [this] {
         for (const AgentRecord& a : env->connectedAgents())
           if (a.client == AgentClient::claudeDesktop) return true;
         return false;
       }},
  };
  // Removing an account goes through the program's own connector, on this test's store.
  AccountConnector::Services services;
  services.secrets = std::make_shared<HeldSecrets>();
  services.bundledGoogleClient = std::nullopt;
  env->setAccountConnector(std::make_shared<AccountConnector>(store, registry, services));
  const QString shown = showTallSettings("accounts");
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab);
    ui().setSettingsTabText(QLatin1String(c.tab));
    settle();
    QQuickItem* page = findType(QLatin1String(c.page));
    ASSERT_TRUE(page);
    page->setProperty("showSessions", true);
    settle();
    const QString openerName = c.opener();
    QQuickItem* opener = find(openerName);
    if (!opener)
      opener = walk::findWhere(window, [&](QQuickItem* item) {
        return page->isAncestorOf(item) && item->activeFocusOnTab() &&
               spokenName(item) == openerName;
      });
    ASSERT_TRUE(opener) << "no " << openerName.toStdString();
    test::ScreenReader reader;
    const QString attached = reader.attach();
    ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
    opener->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_NO_FATAL_FAILURE(xkey("Return"));
    QQuickItem* finish = waitFor(QLatin1String(c.finish));
    ASSERT_TRUE(finish) << "the sheet did not open";
    if (finish->activeFocusOnTab()) finish->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_NO_FATAL_FAILURE(xkey("Return"));
    deliver();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          SettingsTasks::of(*env).waitForAll();
          deliver();
          return c.done();
        },
        test::kEventWait))
        << "the sheet's end did not take the row away";
    drain();
    QQuickItem* now = keyboardOnAControl();
    ASSERT_TRUE(now && page->isAncestorOf(now))
        << "the keyboard is on " << say(window.activeFocusItem());
    const QString name = spokenName(now);
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == name; }))
        << "the reader is on \"" << reader.lastFocus().toStdString() << "\", not \""
        << name.toStdString() << "\"";
  }
}

// A missing client's "Connect" opens a sheet that makes the client's agent at once (its row takes
// the button's place) and takes it back when the owner leaves with Escape: the button comes back
// and the keyboard with it. While the sheet is open Tab goes round its own controls, and the
// reader never hears one of the page behind it, which the owner cannot see.
TEST_F(KeptKeyboard, ASheetLeftWithEscapeGivesTheKeyboardBackToItsOpener) {
  QQuickItem* page = assistantPage();
  ASSERT_TRUE(page);
  // A window shorter than the page, so the button comes back below the fold and must be shown.
  window.resize(1240, 700);
  settle();
  const QString openerName = QStringLiteral("Connect Claude Desktop");
  const auto opener = [&] {
    return walk::findWhere(window, [&](QQuickItem* item) {
      return page->isAncestorOf(item) && item->isVisible() && item->activeFocusOnTab() &&
             spokenName(item) == openerName;
    });
  };
  ASSERT_TRUE(opener()) << "no " << openerName.toStdString();
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  opener()->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_NO_FATAL_FAILURE(xkey("Return"));
  QQuickItem* command = waitFor(QStringLiteral("command"));
  ASSERT_TRUE(command) << "the sheet did not open";
  QQuickItem* sheet = command;
  while (sheet && !walk::isType(sheet, QStringLiteral("SettingsSheet")))
    sheet = sheet->parentItem();
  ASSERT_TRUE(sheet);
  // The agent the sheet made has a row of its own, in the button's place, as the program shows it.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        deliver();
        return opener() == nullptr;
      },
      test::kEventWait))
      << "the button stayed while its sheet was open";
  settle();
  QQuickItem* first = keyboardOnAControl();
  ASSERT_TRUE(first && sheet->isAncestorOf(first)) << "the keyboard is on " << say(first);
  const QString firstName = spokenName(first);
  ASSERT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == firstName; }));
  const size_t before = reader.heard().size();
  // Round the sheet's controls and once more past its end, each way.
  std::vector<QString> stops;
  for (int i = 0; i < 12; ++i) {
    ASSERT_NO_FATAL_FAILURE(xkey("Tab"));
    QQuickItem* now = keyboardOnAControl();
    ASSERT_TRUE(now && sheet->isAncestorOf(now)) << "Tab left the sheet for " << say(now);
    stops.push_back(spokenName(now));
  }
  for (int i = 0; i < 12; ++i) {
    ASSERT_NO_FATAL_FAILURE(xkey("shift+Tab"));
    QQuickItem* now = keyboardOnAControl();
    ASSERT_TRUE(now && sheet->isAncestorOf(now)) << "Shift+Tab left the sheet for " << say(now);
    stops.push_back(spokenName(now));
  }
  // Both ways reach every control of the sheet.
  const std::set<QString> forth(stops.begin(), stops.begin() + 12),
      back(stops.begin() + 12, stops.end());
  EXPECT_EQ(forth, back);
  EXPECT_GE(forth.size(), 5u);
  const QString last = stops.back();
  ASSERT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == last; }))
      << "the reader is on \"" << reader.lastFocus().toStdString() << "\"";
  for (size_t i = before; i < reader.heard().size(); ++i) {
    const test::HeardEvent& e = reader.heard()[i];
    if (e.focuses() && e.source)
      EXPECT_TRUE(std::find(stops.begin(), stops.end(), folded(e.source->name)) != stops.end())
          << "the reader heard \"" << e.source->name.toStdString() << "\" behind the sheet";
  }
  ASSERT_NO_FATAL_FAILURE(xkey("Escape"));
  deliver();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        SettingsTasks::of(*env).waitForAll();
        deliver();
        return opener() != nullptr && !sheet->isVisible();
      },
      test::kEventWait))
      << "the button did not come back";
  drain();
  QQuickItem* now = keyboardOnAControl();
  EXPECT_EQ(spokenName(now).toStdString(), openerName.toStdString())
      << "the keyboard is on " << say(now);
  QQuickItem* scroll = now;
  while (scroll && !walk::isType(scroll, QStringLiteral("NScroll"))) scroll = scroll->parentItem();
  ASSERT_TRUE(scroll);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QRectF box = now->mapRectToItem(scroll, now->boundingRect());
        return box.top() >= 0 && box.bottom() <= scroll->height();
      },
      2000))
      << "the control with the keyboard is out of sight";
  EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == openerName; }))
      << "the reader is on \"" << reader.lastFocus().toStdString() << "\"";
}

// A sheet taller than its window (a small screen at a large scale) stays inside it and scrolls:
// every control Tab reaches comes into sight, the first and the last among them.
TEST_F(KeptKeyboard, ASheetTallerThanItsWindowScrollsToTheControlWithTheKeyboard) {
  QQuickItem* page = assistantPage();
  ASSERT_TRUE(page);
  window.resize(800, 420);
  view->setSize(QSizeF(window.size()));
  settle();
  QQuickItem* opener = walk::findWhere(window, [&](QQuickItem* item) {
    return page->isAncestorOf(item) && item->isVisible() && item->activeFocusOnTab() &&
           spokenName(item) == u"Connect Claude Desktop";
  });
  ASSERT_TRUE(opener);
  opener->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_NO_FATAL_FAILURE(xkey("Return"));
  QQuickItem* scroll = waitFor(QStringLiteral("sheetScroll"));
  ASSERT_TRUE(scroll && scroll->isVisible()) << "the sheet did not open";
  const QRectF panel = scroll->mapRectToScene(scroll->boundingRect());
  EXPECT_TRUE(panel.top() >= 0 && panel.bottom() <= window.height())
      << "the sheet runs from " << panel.top() << " to " << panel.bottom() << " in a window of "
      << window.height();
  ASSERT_GT(scroll->property("contentHeight").toReal(), scroll->height())
      << "the sheet fits; the window is not small enough to show the fault";
  std::set<QString> seen;
  for (int i = 0; i < 12; ++i) {
    QQuickItem* now = keyboardOnAControl();
    ASSERT_TRUE(now && scroll->isAncestorOf(now)) << "the keyboard is on " << say(now);
    seen.insert(spokenName(now));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const QRectF box = now->mapRectToItem(scroll, now->boundingRect());
          return box.top() >= 0 && box.bottom() <= scroll->height();
        },
        2000))
        << "\"" << spokenName(now).toStdString() << "\" is out of sight";
    ASSERT_NO_FATAL_FAILURE(xkey("Tab"));
  }
  EXPECT_TRUE(seen.count(QStringLiteral("Done"))) << "Tab never reached Done";
  ASSERT_NO_FATAL_FAILURE(xkey("Escape"));
}

// The instructions' editor, the one field of its sheet, is named for a reader as its sheet is.
TEST_F(KeptKeyboard, TheInstructionsEditorHasAName) {
  QQuickItem* page = assistantPage();
  ASSERT_TRUE(page);
  page->setProperty("editingInstructions", true);
  QQuickItem* editor = waitFor(QStringLiteral("editor"));
  ASSERT_TRUE(editor) << "the sheet did not open";
  QQuickItem* field = walk::findWhere(window, [&](QQuickItem* item) {
    return editor->isAncestorOf(item) && item->isVisible() && item->activeFocusOnTab();
  });
  ASSERT_TRUE(field);
  EXPECT_EQ(spokenName(field).toStdString(), "How I handle mail");
}

// No two controls of a settings page share a name: a reader that lists them (or the owner who
// Tabs through) tells each "Turn on", "Get the app", "Connect" and menu of a row from the
// others by what it names.
TEST_F(KeptKeyboard, ControlsOfASettingsPageHaveNamesOfTheirOwn) {
  env->routine()->turnOff();
  deliver();
  const QString shown = showTallSettings("agents");
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  for (const char* tab : {"agents", "accounts", "sources", "calendars", "general"}) {
    SCOPED_TRACE(tab);
    ui().setSettingsTabText(QLatin1String(tab));
    settle();
    if (QQuickItem* page = findType(QStringLiteral("AgentsSettings")))
      page->setProperty("showSessions", true);
    settle();
    QString error;
    const std::optional<Heard> root = test::ScreenReader::tree(&error);
    ASSERT_TRUE(root) << error.toStdString();
    std::map<QString, int> seen;
    root->each([&](const Heard& h) {
      // Qt's bridge says its static texts are focusable too, and offers the link in a styled
      // text as a selectable child beside the link's own Tab stop: neither is a control.
      const bool control = h.role != u"label" && !(h.role == u"link" && h.has("selectable"));
      if (h.has("showing") && h.has("focusable") && control) ++seen[folded(h.name)];
    });
    if (QLatin1String(tab) == QLatin1String("agents"))
      for (const char* name : {"Turn on Claude", "Get the app for ChatGPT", "What Ctrl+J may do"})
        EXPECT_EQ(seen[QLatin1String(name)], 1) << "no control is heard as \"" << name << "\"";
    for (const auto& [name, count] : seen)
      EXPECT_EQ(count, 1) << count << " controls are heard as \"" << name.toStdString() << "\"";
  }
}

// Today's Your-turn card with more rows than it shows: "Show N more" from the keys gives the
// keyboard to the first row it brings, Tab goes down the new rows in order to "Show less", whose
// focus ring shows whole in the scroll area, and the reader follows.
TEST_F(KeptKeyboard, ShowMoreGoesOnToTheRowsItBrings) {
  Conversation sample;
  for (const auto& c : env->conversations())
    if (c.state == ConversationState::needsYou) sample = c;
  for (int i = 1; i <= 6; ++i) {
    Conversation more = sample;
    more.id += "-more" + std::to_string(i);
    more.providerThreadId = more.id;
    more.subject = "One more " + std::to_string(i);
    more.lastMessageAt = addSeconds(sample.lastMessageAt, -3600.0 * i);
    store.save(more);
  }
  deliver();
  ui().setPlaceText(QStringLiteral("today"));
  // Short, so the card runs below the fold.
  window.resize(1240, 560);
  view->setSize(QSizeF(1240, 560));
  settle();
  QQuickItem* fold = find(QStringLiteral("foldButton"));
  ASSERT_TRUE(fold && fold->isVisible()) << "the card shows all its rows";
  TodayRowsModel* all = env->todayRowsModel();
  ASSERT_GE(all->count(), 7);
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();

  fold->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_NO_FATAL_FAILURE(xkey("space"));
  ASSERT_TRUE(ui().todayExpanded());
  for (int i = 5; i < all->count(); ++i) {
    const QString name = QStringLiteral("needsRow:") + all->rowIdAt(i);
    QQuickItem* now = window.activeFocusItem();
    ASSERT_TRUE(now) << "row " << i << ": the keyboard is nowhere";
    EXPECT_EQ(now->objectName().toStdString(), name.toStdString()) << "row " << i;
    if (i == 5) {
      const QString heard = spokenName(now);
      EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == heard; }))
          << "the reader is on \"" << reader.lastFocus().toStdString() << "\"";
    }
    ASSERT_NO_FATAL_FAILURE(xkey("Tab"));
    drain();
  }
  EXPECT_EQ(window.activeFocusItem(), fold)
      << "Tab left the card: " << say(window.activeFocusItem());
  EXPECT_EQ(spokenName(fold).toStdString(), "Show less");

  // The ring around it, once the scroll area has brought it into sight, is inside the area.
  QQuickItem* scroll = fold;
  while (scroll && !scroll->inherits("QQuickFlickable")) scroll = scroll->parentItem();
  ASSERT_TRUE(scroll);
  QQuickItem* ring = walk::findWhere(window, [&](QQuickItem* item) {
    return fold->isAncestorOf(item) && walk::isType(item, QStringLiteral("FocusRing"));
  });
  ASSERT_TRUE(ring) << "no ring on \"Show less\"";
  const QRectF box = ring->mapRectToItem(scroll, ring->boundingRect());
  EXPECT_GE(box.top(), -0.5) << "the ring is cut at the top";
  EXPECT_LE(box.bottom(), scroll->height() + 0.5)
      << "the ring is cut at the bottom: it ends at " << box.bottom() << " of " << scroll->height();

  // Back to five rows from the keys: the keyboard stays on the fold.
  ASSERT_NO_FATAL_FAILURE(xkey("space"));
  EXPECT_FALSE(ui().todayExpanded());
  EXPECT_EQ(window.activeFocusItem(), fold);
}

// The "Turn on" at Today's foot opens the assistant's sheet; turned on there, the routine takes
// that button away with the sheet: the keyboard comes back to Today, on the control nearest
// where the button stood, not left on the closed sheet.
TEST_F(KeptKeyboard, TodaysTurnOnLeavesTheKeyboardOnTodayOnceItsSheetCloses) {
  ui().setPlaceText(QStringLiteral("today"));
  settle();
  QQuickItem* today = findType(QStringLiteral("TodayView"));
  QQuickItem* line = find(QStringLiteral("agentLineButton"));
  ASSERT_TRUE(today && line);
  ASSERT_EQ(line->property("text").toString().toStdString(), "Turn on");
  line->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_NO_FATAL_FAILURE(xkey("Return"));
  ASSERT_TRUE(ui().assistantSheet());
  QQuickItem* turnOn = waitFor(QStringLiteral("turnOn"));
  ASSERT_TRUE(turnOn);
  turnOn->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_NO_FATAL_FAILURE(xkey("Return"));
  deliver();
  ASSERT_FALSE(ui().assistantSheet());
  ASSERT_FALSE(line->isVisible() && line->property("text").toString() == u"Turn on")
      << "the routine did not turn on";
  QQuickItem* now = keyboardOnAControl();
  EXPECT_TRUE(now && today->isAncestorOf(now))
      << "the keyboard is on " << say(window.activeFocusItem());
}

// The rows j and k select (Today's card, the mail list) tell the reader their selected state as
// it moves: the row selected now is heard selected, the one before unselected.
TEST_F(KeptKeyboard, TheReaderHearsTheSelectionMove) {
  const struct {
    const char* place;
    const char* row;
  } places[] = {{"today", "NeedsRow"}, {"mail", "MailRow"}};
  for (const auto& [place, rowType] : places) {
    SCOPED_TRACE(place);
    ui().setPlaceText(QLatin1String(place));
    settle();
    const auto selectedRow = [&, type = QLatin1String(rowType)] {
      return spokenName(walk::findWhere(window, [&](QQuickItem* item) {
        return walk::isType(item, type) && item->property("selected").toBool();
      }));
    };
    env->stepSelection(1);
    settle();
    test::ScreenReader reader;
    const QString attached = reader.attach();
    ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
    const QString before = selectedRow();
    ASSERT_FALSE(before.isEmpty()) << "j selected no row";
    env->stepSelection(1);
    settle();
    const QString now = selectedRow();
    ASSERT_NE(now.toStdString(), before.toStdString()) << "j did not move";
    const auto heardSelected = [&](const QString& name, int detail) {
      for (const auto& e : reader.heard())
        if (e.type == u"object:state-changed:selected" && e.detail == detail && e.source &&
            folded(e.source->name) == name)
          return true;
      return false;
    };
    EXPECT_TRUE(reader.waitFor([&] { return heardSelected(now, 1) && heardSelected(before, 0); }))
        << "\"" << now.toStdString() << "\" heard selected: " << heardSelected(now, 1) << ", \""
        << before.toStdString() << "\" heard unselected: " << heardSelected(before, 0);
  }
}

}  // namespace
}  // namespace norl
