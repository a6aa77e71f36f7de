#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <chrono>
#include <future>
#include <thread>

#include "app/shell/KeyRouter.h"
#include "app/shell/MenuCommands.h"
#include "app/support/AppFixture.h"
#include "core/util/OwnerFirst.h"
#include "core/util/ThreadPriority.h"

namespace norl {
namespace {

using In = KeyRouter::Input;
using D = KeyRouter::Decision;
using O = KeyRouter::Outcome;
using A = KeyRouter::Action;
using L = KeyRouter::Layer;

In key(int k, QString text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  In in;
  in.key = k;
  in.text = std::move(text);
  in.modifiers = mods;
  return in;
}
In inField(In in) {
  in.fieldFocused = true;
  return in;
}
In override(In in) {
  in.shortcutOverride = true;
  return in;
}
In commandBar(In in, bool textEmpty = true, bool tokens = true) {
  in.commandBarOpen = true;
  in.commandTextEmpty = textEmpty;
  in.hasCommandTokens = tokens;
  return in;
}
In otherWindow(In in) {
  in.inMainWindow = false;
  return in;
}
In under(KeyRouter::Layer layer, In in) {
  in.layer = layer;
  return in;
}
// The keyboard on a control reached by Tab; arrows: it chooses within itself with them.
In onControl(In in, bool arrows = false) {
  in.controlFocused = true;
  in.controlTakesArrows = arrows;
  return in;
}
// ...and gives the keyboard up on Escape (a place within a view, such as the grid's events).
In leavingOnEscape(In in) {
  in = onControl(std::move(in));
  in.controlLeavesOnEscape = true;
  return in;
}
// The keyboard in a mail body's page.
In inPage(In in) {
  in.pageFocused = true;
  return in;
}
In at(Place place, In in) {
  in.place = place;
  return in;
}

TEST(KeyRouterTest, Table) {
  const auto ctrl = Qt::ControlModifier;
  const auto shift = Qt::ShiftModifier;
  struct Case {
    const char* name;
    In in;
    D expected;
  } cases[] = {
      // Single keys in a field are typed, never obeyed.
      {"r in a field", override(inField(key(Qt::Key_R, "r"))), {O::typeIntoField}},
      {"Shift+r in a field", override(inField(key(Qt::Key_R, "r", shift))), {O::typeIntoField}},
      {"Ctrl+r in a field goes to the menus", override(inField(key(Qt::Key_R, "r", ctrl))), {}},
      {"x in a field", override(inField(key(Qt::Key_X, "x"))), {}},
      {"r pressed in a field reaches it", inField(key(Qt::Key_R, "r")), {}},
      {"Return in a field reaches it", inField(key(Qt::Key_Return)), {}},
      {"Escape in a field", inField(key(Qt::Key_Escape)), {O::ifHandled, A::escapeWhileEditing}},
      {"Ctrl+Escape in a field",
       inField(key(Qt::Key_Escape, {}, ctrl)),
       {O::ifHandled, A::escapeWhileEditing}},
      // The main window without a field.
      {"j reaches its menu shortcut", override(key(Qt::Key_J, "j")), {}},
      {"j press passes", key(Qt::Key_J, "j"), {}},
      {"Return opens", key(Qt::Key_Return), {O::swallow, A::openSelection}},
      {"Enter opens", key(Qt::Key_Enter), {O::swallow, A::openSelection}},
      {"Ctrl+Return goes to Send", key(Qt::Key_Return, {}, ctrl), {}},
      {"Escape", key(Qt::Key_Escape), {O::swallow, A::escape}},
      {"Down", key(Qt::Key_Down), {O::swallow, A::selectNext}},
      {"Up", key(Qt::Key_Up), {O::swallow, A::selectPrevious}},
      {"Left in Calendar", at(Place::calendar, key(Qt::Key_Left)), {O::swallow, A::calendarBack}},
      {"Right in Calendar",
       at(Place::calendar, key(Qt::Key_Right)),
       {O::swallow, A::calendarForward}},
      {"Left in Mail", at(Place::mail, key(Qt::Key_Left)), {}},
      {"Right in Today", at(Place::today, key(Qt::Key_Right)), {}},
      // A control the owner tabbed to keeps Return, and the arrows when it chooses with them.
      {"Return on a button presses it", onControl(key(Qt::Key_Return)), {}},
      {"Left on a segmented control in Calendar",
       at(Place::calendar, onControl(key(Qt::Key_Left), true)),
       {}},
      {"Right on filter tabs in Mail", at(Place::mail, onControl(key(Qt::Key_Right), true)), {}},
      {"Down on filter tabs still moves the list",
       onControl(key(Qt::Key_Down), true),
       {O::swallow, A::selectNext}},
      {"Left on a button in Calendar moves the range",
       at(Place::calendar, onControl(key(Qt::Key_Left))),
       {O::swallow, A::calendarBack}},
      {"Escape on a button", onControl(key(Qt::Key_Escape)), {O::swallow, A::escape}},
      {"Escape on a grid event leaves it", leavingOnEscape(key(Qt::Key_Escape)), {}},
      {"Escape on a grid event closes its panel first",
       under(L::panel, leavingOnEscape(key(Qt::Key_Escape))),
       {O::swallow, A::escape}},
      {"Return on a grid event presses it", leavingOnEscape(key(Qt::Key_Return)), {}},
      // The command bar's own keys, whatever has focus.
      {"Return in the bar",
       inField(commandBar(key(Qt::Key_Return))),
       {O::swallow, A::commandBarActivate}},
      {"Shift+Return in the bar", inField(commandBar(key(Qt::Key_Return, {}, shift))), {}},
      {"Delete with an empty field and tokens",
       inField(commandBar(key(Qt::Key_Backspace))),
       {O::swallow, A::removeLastToken}},
      {"Delete with text", inField(commandBar(key(Qt::Key_Backspace), false)), {}},
      {"Delete without tokens", inField(commandBar(key(Qt::Key_Backspace), true, false)), {}},
      {"Escape closes the bar",
       inField(commandBar(key(Qt::Key_Escape))),
       {O::swallow, A::closeCommandBar}},
      {"Ctrl+Escape closes the bar",
       inField(commandBar(key(Qt::Key_Escape, {}, ctrl))),
       {O::swallow, A::closeCommandBar}},
      {"Down in the bar",
       inField(commandBar(key(Qt::Key_Down, {}, shift))),
       {O::swallow, A::commandDown}},
      {"Up in the bar", commandBar(key(Qt::Key_Up)), {O::swallow, A::commandUp}},
      // Another window (Settings).
      {"j in Settings without a field is kept from its shortcut",
       override(otherWindow(key(Qt::Key_J, "j"))),
       {O::typeIntoField}},
      {"j pressed in Settings does nothing", otherWindow(key(Qt::Key_J, "j")), {O::swallow}},
      {"j in a Settings field is typed",
       override(otherWindow(inField(key(Qt::Key_J, "j")))),
       {O::typeIntoField}},
      {"Return in Settings passes", otherWindow(key(Qt::Key_Return)), {}},
      {"Ctrl+j in Settings passes", override(otherWindow(key(Qt::Key_J, "j", ctrl))), {}},
      {"no characters is never a single key", override(inField(key(Qt::Key_F1))), {}},
      // A sheet, menu or panel over the main window keeps its keys from the window behind.
      {"d behind a sheet is kept from its shortcut",
       override(under(L::sheet, key(Qt::Key_D, "d"))),
       {O::typeIntoField}},
      {"l behind a panel", override(under(L::panel, key(Qt::Key_L, "l"))), {O::typeIntoField}},
      {"d pressed in a sheet reaches its control", under(L::sheet, key(Qt::Key_D, "d")), {}},
      {"Ctrl+N behind a sheet goes to the menus",
       override(under(L::sheet, key(Qt::Key_N, "n", ctrl))),
       {}},
      {"Down in a panel moves in it", under(L::panel, key(Qt::Key_Down)), {}},
      {"Return in a panel chooses in it", under(L::panel, key(Qt::Key_Return)), {}},
      {"Left in Calendar with its event panel",
       at(Place::calendar, under(L::panel, key(Qt::Key_Left))),
       {}},
      {"Escape in a menu reaches the menu", under(L::sheet, key(Qt::Key_Escape)), {}},
      {"Escape closes a panel", under(L::panel, key(Qt::Key_Escape)), {O::swallow, A::escape}},
      {"Escape in a sheet's field reaches the sheet",
       under(L::sheet, inField(key(Qt::Key_Escape))),
       {}},
      {"Escape in a panel's field",
       under(L::panel, inField(key(Qt::Key_Escape))),
       {O::ifHandled, A::escapeWhileEditing}},
      // A mail's page keeps its keys (a reader's browse mode walks it by letters); Escape gives
      // Norl its keys back.
      {"t in a page is the page's", override(inPage(key(Qt::Key_T, "t"))), {O::typeIntoField}},
      {"e in a page is the page's", override(inPage(key(Qt::Key_E, "e"))), {O::typeIntoField}},
      {"h in a page is the page's", override(inPage(key(Qt::Key_H, "h"))), {O::typeIntoField}},
      {"Shift+h in a page", override(inPage(key(Qt::Key_H, "h", shift))), {O::typeIntoField}},
      {"k pressed in a page reaches it", inPage(key(Qt::Key_K, "k")), {}},
      {"Return in a page follows its link", inPage(key(Qt::Key_Return)), {}},
      {"Down in a page scrolls it", inPage(key(Qt::Key_Down)), {}},
      {"Ctrl+N in a page goes to the menus", override(inPage(key(Qt::Key_N, "n", ctrl))), {}},
      {"Escape leaves a page", inPage(key(Qt::Key_Escape)), {O::swallow, A::leavePage}},
      {"Escape in a page closes a panel first",
       under(L::panel, inPage(key(Qt::Key_Escape))),
       {O::swallow, A::escape}},
      {"Return in the command bar, itself a panel",
       under(L::panel, inField(commandBar(key(Qt::Key_Return)))),
       {O::swallow, A::commandBarActivate}},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyRouter::route(c.in), c.expected) << c.name;
}

// A key of a layout of another script stands for the Latin key at its place; a Latin layout's key
// (AZERTY's a where QWERTY has q, a letter with an accent) stands for itself.
TEST(KeyRouterTest, LatinKeyOfALayoutOfAnotherScript) {
  struct Case {
    const char* what;
    int key;
    const char* text;
    quint32 scanCode;
    int latin;
  };
  const Case cases[] = {
      {"Cyrillic o on j", 0x41E, "\u043E", 44, Qt::Key_J},
      {"Cyrillic capital O with Shift", 0x41E, "\u041E", 44, Qt::Key_J},
      {"Cyrillic with Ctrl, no text", 0x41E, "", 44, Qt::Key_J},
      {"Cyrillic be on the comma", 0x411, "\u0431", 59, Qt::Key_Comma},
      {"Greek xi on j", 0x39E, "\u03BE", 44, Qt::Key_J},
      {"Hebrew het on j", 0x5D7, "\u05D7", 44, Qt::Key_J},
      {"Arabic teh on j", 0x62A, "\u062A", 44, Qt::Key_J},
      {"Arabic-Indic digit two", 0x662, "\u0662", 11, Qt::Key_2},
      {"Arabic shadda (a mark)", 0x651, "\u0651", 44, 0},
      {"AZERTY a on QWERTY's q", Qt::Key_A, "a", 24, 0},
      {"AZERTY e acute on 2", 0xC9, "\u00E9", 11, 0},
      {"QWERTZ z on QWERTY's y", Qt::Key_Z, "z", 29, 0},
      {"Latin digit of a Cyrillic layout", Qt::Key_1, "1", 10, 0},
      {"Cyrillic without a key code", 0x41E, "\u043E", 0, 0},
      {"Cyrillic on a key of no letter", 0x41E, "\u043E", 36, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeyRouter::latinKey(c.key, QString::fromUtf8(c.text), c.scanCode), c.latin) << c.what;
}

TEST(KeyRouterTest, SingleKeysAreTheMenusShortcutsWithoutModifier) {
  std::set<QString> menu;
  for (const auto& k : MenuCommands::singleKeyShortcuts()) menu.insert(k);
  EXPECT_EQ(menu, KeyRouter::singleKeys());
  EXPECT_EQ(KeyRouter::singleKeys().size(), 15u);
}

// Real key presses on an offscreen window: a field takes "r" though a shortcut "r" exists; with
// the field unfocused the shortcut fires.
class KeyRouterWindowTest : public AppFixture {
 protected:
  // A window made of `qml` for the main view (without accounts the first run would show, and it
  // keeps its keys), the router installed on it, shown and active.
  void show(const char* qml, const char* name) {
    AppEnvironment& app = makeEnv();
    app.ui()->setFirstRunActive(false);
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/") + QLatin1String(name)));
    object.reset(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    window = qobject_cast<QQuickWindow*>(object.get());
    ASSERT_NE(window, nullptr);
    KeyRouter::shared().install(&app, window);
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  void TearDown() override { KeyRouter::shared().install(nullptr, nullptr); }

  QQmlEngine engine;
  std::unique_ptr<QObject> object;
  QQuickWindow* window = nullptr;
};

TEST_F(KeyRouterWindowTest, TypedKeysReachTheField) {
  ASSERT_NO_FATAL_FAILURE(show(R"(import QtQuick
Window {
    width: 300; height: 200; visible: true
    property int replies: 0
    property alias field: input
    TextInput { id: input; width: 200; height: 30; focus: true }
    Shortcut { sequence: "r"; onActivated: replies++ }
})",
                               "keyrouter-test.qml"));
  AppEnvironment& app = *env;
  auto* field = object->property("field").value<QQuickItem*>();
  ASSERT_NE(field, nullptr);
  field->forceActiveFocus();

  QTest::keyClick(window, 'r');
  QTest::keyClick(window, 'R', Qt::ShiftModifier);
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("rR"));
  EXPECT_EQ(object->property("replies").toInt(), 0);

  // The menu's Redo belongs to the focused text.
  QMetaObject::invokeMethod(field, "undo");
  EXPECT_EQ(field->property("text").toString(), QString());
  MenuCommands(app).run(QStringLiteral("redo"));
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("rR"));

  field->setFocus(false);
  window->contentItem()->forceActiveFocus();
  QTest::keyClick(window, 'r');
  EXPECT_EQ(object->property("replies").toInt(), 1);
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("rR"));

  // The command bar's Delete takes the last token when its text is empty.
  app.ui()->setCommandBarOpen(true);
  app.ui()->setCommandTokens({QStringLiteral("from:priya"), QStringLiteral("in:work")});
  QTest::keyClick(window, Qt::Key_Backspace);
  EXPECT_EQ(app.ui()->commandTokens(), QStringList{QStringLiteral("from:priya")});
  QTest::keyClick(window, Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_FALSE(app.ui()->commandBarOpen());
}

// A key that a shortcut takes never comes as a key press, only as the override query: the owner
// is seen at the keyboard all the same, and the agents' threads make room at once.
TEST_F(KeyRouterWindowTest, AShortcutsKeyTellsTheAgentsTheOwnerIsActive) {
  ASSERT_NO_FATAL_FAILURE(show(R"(import QtQuick
Window {
    width: 300; height: 200; visible: true
    property int nexts: 0
    Shortcut { sequence: "j"; onActivated: nexts++ }
})",
                               "keyrouter-owner-test.qml"));
  window->contentItem()->forceActiveFocus();

  // With no quiet moment, every key is the first after one, and lowers the agents' threads.
  OwnerFirst& gate = OwnerFirst::shared();
  gate.setQuietAfter(std::chrono::milliseconds(0));
  std::promise<void> registered, done;
  std::thread agent([&] {
    lowerThisThread(ThreadPriority::background);
    OwnerFirst::GivesWay way(gate);
    registered.set_value();
    done.get_future().wait();
  });
  registered.get_future().wait();
  EXPECT_EQ(gate.lowered(), 0u);
  QTest::keyClick(window, 'j');
  EXPECT_EQ(object->property("nexts").toInt(), 1);
  EXPECT_EQ(gate.lowered(), 1u);
  done.set_value();
  agent.join();
  gate.setQuietAfter(std::chrono::seconds(1));
}

// Sends one key as the platform does: the override query, then the press unless a shortcut took
// the query. The key code is the platform's (X: evdev + 8).
void press(QWindow* window, int key, Qt::KeyboardModifiers mods, const QString& text,
           quint32 scanCode) {
  QKeyEvent query(QEvent::ShortcutOverride, key, mods, scanCode, 0, 0, text);
  query.ignore();
  QCoreApplication::sendEvent(window, &query);
  QKeyEvent down(QEvent::KeyPress, key, mods, scanCode, 0, 0, text);
  QCoreApplication::sendEvent(window, &down);
  QKeyEvent up(QEvent::KeyRelease, key, mods, scanCode, 0, 0, text);
  QCoreApplication::sendEvent(window, &up);
}

// With a layout without Latin letters (Russian, Greek, Hebrew, Arabic alone), the keys at the
// places of the shortcuts' letters run them, modifiers or not, and no key press is left over;
// a field still gets the layout's letters, and its Ctrl shortcuts still act.
TEST_F(KeyRouterWindowTest, KeysOfALayoutOfAnotherScriptActAsTheLatinKeysAtTheirPlaces) {
  ASSERT_NO_FATAL_FAILURE(show(R"(import QtQuick
import QtQuick.Controls
Window {
    width: 300; height: 200; visible: true
    property int nexts: 0
    property int handoffs: 0
    property int presses: 0
    property alias field: input
    property alias list: list
    TextInput { id: input; width: 200; height: 30 }
    Item { id: list; y: 40; width: 200; height: 30; Keys.onPressed: presses++ }
    Shortcut { sequence: "J"; onActivated: nexts++ }
    Action { shortcut: "Ctrl+J"; onTriggered: handoffs++ }
})",
                               "keyrouter-layouts-test.qml"));
  auto* field = object->property("field").value<QQuickItem*>();
  auto* list = object->property("list").value<QQuickItem*>();
  ASSERT_TRUE(field && list);
  list->forceActiveFocus();
  struct Letter {
    const char* layout;
    int key;
    const char* text;
  };
  const Letter onJ[] = {{"ru", 0x41E, "\u043E"},
                        {"el", 0x39E, "\u03BE"},
                        {"he", 0x5D7, "\u05D7"},
                        {"ar", 0x62A, "\u062A"}};
  int expected = 0;
  for (const Letter& l : onJ) {
    press(window, l.key, Qt::NoModifier, QString::fromUtf8(l.text), 44);
    EXPECT_EQ(object->property("nexts").toInt(), ++expected) << l.layout;
    press(window, l.key, Qt::ControlModifier, QString(), 44);
    EXPECT_EQ(object->property("handoffs").toInt(), expected) << l.layout << " with Ctrl";
  }
  EXPECT_EQ(object->property("presses").toInt(), 0) << "a press went on after its shortcut ran";

  field->forceActiveFocus();
  for (const Letter& l : onJ) press(window, l.key, Qt::NoModifier, QString::fromUtf8(l.text), 44);
  EXPECT_EQ(field->property("text").toString(), QString::fromUtf8("\u043E\u03BE\u05D7\u062A"));
  EXPECT_EQ(object->property("nexts").toInt(), expected) << "typing in the field ran Next";
  press(window, 0x41E, Qt::ControlModifier, QString(), 44);
  EXPECT_EQ(object->property("handoffs").toInt(), expected + 1) << "Ctrl+J in the field";
}

}  // namespace
}  // namespace norl
