#include "app/shell/KeyRouter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWindow>

#include "app/state/shared/AppEnvironment.h"
#include "app/state/shell/UIState.h"
#include "core/util/OwnerFirst.h"

namespace norl {

namespace {

constexpr Qt::KeyboardModifiers kAnyModifier =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
// Shift alone does not command anything.
constexpr Qt::KeyboardModifiers kCommanding =
    Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

bool isReturn(int key) {
  return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Whether the keyboard is inside a pop-up (a sheet or a menu): those live in the window's overlay.
bool focusInPopup(QWindow* window) {
  auto* quick = qobject_cast<QQuickWindow*>(window);
  if (!quick) return false;
  for (QQuickItem* item = quick->activeFocusItem(); item; item = item->parentItem())
    if (item->inherits("QQuickOverlay")) return true;
  return false;
}

// Whether the keyboard is inside a web page (a mail body's view, or the engine's item in it).
bool focusInPage(QWindow* window) {
  auto* quick = qobject_cast<QQuickWindow*>(window);
  if (!quick) return false;
  for (QQuickItem* item = quick->activeFocusItem(); item; item = item->parentItem())
    if (item->inherits("QQuickWebEngineView")) return true;
  return false;
}

KeyRouter::Layer layerOver(const AppEnvironment& env, QWindow* focusWindow) {
  using Layer = KeyRouter::Layer;
  const UIState& ui = *env.ui();
  if (ui.firstRunActive() || ui.showNewMessage() || ui.snoozeDatePicker() || ui.assistantSheet() ||
      focusInPopup(focusWindow))
    return Layer::sheet;
  if (ui.commandBarOpen() || ui.handoffRequest() || (ui.snoozeOpen() && env.actionConversation()) ||
      (ui.place() == Place::calendar && ui.selectedEventId()))
    return Layer::panel;
  return Layer::none;
}

// Whether a key sequence given to an action or a Shortcut (a text, a standard key or a list of
// either) holds `keys`.
bool holds(const QVariant& given, const QKeySequence& keys) {
  if (given.typeId() == QMetaType::QVariantList) {
    for (const QVariant& one : given.toList())
      if (holds(one, keys)) return true;
    return false;
  }
  if (given.typeId() == QMetaType::QString)
    return QKeySequence::fromString(given.toString(), QKeySequence::PortableText) == keys;
  if (given.canConvert<int>() && given.typeId() != QMetaType::QKeySequence) {
    const auto standard = static_cast<QKeySequence::StandardKey>(given.toInt());
    return standard != QKeySequence::UnknownKey &&
           QKeySequence::keyBindings(standard).contains(keys);
  }
  return given.value<QKeySequence>() == keys;
}

}  // namespace

int KeyRouter::latinKey(int key, const QString& text, quint32 scanCode) {
  // The character the key gives: its text, else (a modifier held) the key itself.
  QChar c;
  if (!text.isEmpty() && text.at(0).isLetterOrNumber())
    c = text.at(0);
  else if (key > 0x7f && key <= 0xffff)
    c = QChar(key);
  if (!c.isLetterOrNumber()) return 0;
  switch (c.script()) {
    case QChar::Script_Latin:
    case QChar::Script_Common:
    case QChar::Script_Inherited:
      return 0;
    default:
      break;
  }
  // The Latin keyboard's characters by key code, from the first key that has one.
  struct Row {
    quint32 first;
    const char* keys;
  };
  static constexpr Row kRows[] = {
      {10, "1234567890-="}, {24, "qwertyuiop[]"}, {38, "asdfghjkl;'`"}, {51, "\\zxcvbnm,./"}};
  for (const Row& row : kRows) {
    const size_t length = std::char_traits<char>::length(row.keys);
    if (scanCode < row.first || scanCode >= row.first + length) continue;
    const char latin = row.keys[scanCode - row.first];
    return latin >= 'a' && latin <= 'z' ? latin - 'a' + Qt::Key_A : latin;
  }
  return 0;
}

const std::set<QString>& KeyRouter::singleKeys() {
  static const std::set<QString> keys{"1", "2", "3", "j", "k", "e", "r", "s",
                                      "n", "y", "u", "t", "d", "w", "l"};
  return keys;
}

KeyRouter::Decision KeyRouter::route(const Input& in) {
  const bool plain = !(in.modifiers & kAnyModifier);
  const bool commanded = (in.modifiers & kCommanding) != 0;
  const bool single = singleKeys().contains(in.text);

  // The override query only decides whether a shortcut may take the key.
  if (in.shortcutOverride) {
    // The page's letters are its own (a reader's browse mode walks it by them), not Norl's.
    if (in.pageFocused && !commanded && in.key != Qt::Key_Escape)
      return {Outcome::typeIntoField, Action::none};
    if (in.fieldFocused) {
      if (commanded) return {};
      if (single) return {Outcome::typeIntoField, Action::none};
      return {};
    }
    if (!in.hasFocusWindow || !in.inMainWindow || in.layer != Layer::none) {
      if (plain && single) return {Outcome::typeIntoField, Action::none};  // nothing fires
      return {};
    }
    return {};
  }

  if (!in.hasFocusWindow || !in.inMainWindow) {
    if (!in.fieldFocused && plain && single) return {Outcome::swallow, Action::none};
    return {};
  }

  if (in.commandBarOpen) {
    if (isReturn(in.key) && plain) return {Outcome::swallow, Action::commandBarActivate};
    if (in.key == Qt::Key_Backspace && in.commandTextEmpty && in.hasCommandTokens)
      return {Outcome::swallow, Action::removeLastToken};
    if (in.key == Qt::Key_Escape) return {Outcome::swallow, Action::closeCommandBar};
    if (in.key == Qt::Key_Down) return {Outcome::swallow, Action::commandDown};
    if (in.key == Qt::Key_Up) return {Outcome::swallow, Action::commandUp};
  }

  // In a page every key is the page's (Return follows its link, the arrows scroll it); Escape
  // leaves it for Norl's keys.
  if (in.pageFocused) {
    if (!plain || in.key != Qt::Key_Escape) return {};
    if (in.layer == Layer::none) return {Outcome::swallow, Action::leavePage};
    if (in.layer == Layer::panel) return {Outcome::swallow, Action::escape};
    return {};
  }
  if (in.fieldFocused) {
    // A sheet's field leaves Escape to the sheet, which closes.
    if (in.key == Qt::Key_Escape && in.layer != Layer::sheet)
      return {Outcome::ifHandled, Action::escapeWhileEditing};
    return {};
  }

  if (!plain) return {};
  if (in.controlFocused && isReturn(in.key)) return {};
  if (in.controlTakesArrows && (in.key == Qt::Key_Left || in.key == Qt::Key_Right)) return {};
  // The open layer's focused control gets Return, Space and the arrows; a panel closes on
  // Escape, a sheet or menu closes itself.
  if (in.layer == Layer::panel && in.key == Qt::Key_Escape)
    return {Outcome::swallow, Action::escape};
  if (in.layer != Layer::none) return {};
  if (in.controlLeavesOnEscape && in.key == Qt::Key_Escape) return {};
  if (isReturn(in.key)) return {Outcome::swallow, Action::openSelection};
  if (in.key == Qt::Key_Escape) return {Outcome::swallow, Action::escape};
  if (in.key == Qt::Key_Down) return {Outcome::swallow, Action::selectNext};
  if (in.key == Qt::Key_Up) return {Outcome::swallow, Action::selectPrevious};
  if (in.place == Place::calendar) {
    if (in.key == Qt::Key_Left) return {Outcome::swallow, Action::calendarBack};
    if (in.key == Qt::Key_Right) return {Outcome::swallow, Action::calendarForward};
  }
  return {};
}

KeyRouter& KeyRouter::shared() {
  static KeyRouter* router = new KeyRouter;  // lives as long as the process
  return *router;
}

void KeyRouter::install(AppEnvironment* env, QWindow* mainWindow) {
  env_ = env;
  mainWindow_ = mainWindow;
  if (!installed_ && QCoreApplication::instance()) {
    QCoreApplication::instance()->installEventFilter(this);
    installed_ = true;
  }
}

bool KeyRouter::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  // The owner is at the keyboard or the pointer: agents' calls make room until they are quiet.
  // A key that is a menu's shortcut comes only as the override query: the shortcut takes it
  // and no key press follows.
  if (type == QEvent::KeyPress || type == QEvent::ShortcutOverride ||
      type == QEvent::MouseButtonPress || type == QEvent::Wheel)
    OwnerFirst::shared().ownerActed();
  if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return false;
  // A key press reaches the filter once for every object it passes through: it is routed once,
  // at the window it was sent to. The override query may go straight to the focus object;
  // deciding it twice gives the same answer and performs nothing.
  if (type == QEvent::KeyPress && !qobject_cast<QWindow*>(watched)) return false;
  return handle(static_cast<QKeyEvent*>(event), type == QEvent::ShortcutOverride);
}

bool KeyRouter::handle(QKeyEvent* event, bool shortcutOverride) {
  AppEnvironment* env = env_.data();
  if (!env) return false;

  // The press that follows an override query whose Latin key fired a shortcut is spent.
  const quint32 scanCode = event->nativeScanCode();
  if (!shortcutOverride && firedScanCode_ != 0) {
    const bool spent = scanCode == firedScanCode_;
    firedScanCode_ = 0;
    if (spent) return true;
  }
  if (shortcutOverride) firedScanCode_ = 0;

  Input in;
  in.shortcutOverride = shortcutOverride;
  in.key = event->key();
  in.modifiers = event->modifiers();
  in.text = event->text().toLower();
  // A key of a layout of another script is routed as the Latin key at its place; a field still
  // gets the layout's own character.
  const int latin = latinKey(in.key, event->text(), scanCode);
  if (latin != 0) {
    in.key = latin;
    in.text = QString(QChar(latin)).toLower();
  }
  QWindow* focusWindow = QGuiApplication::focusWindow();
  in.hasFocusWindow = focusWindow != nullptr;
  in.inMainWindow = focusWindow && mainWindow_ && focusWindow == mainWindow_.data();
  if (QObject* focus = QGuiApplication::focusObject()) {
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(focus, &query);
    in.fieldFocused = query.value(Qt::ImEnabled).toBool();
    // A control shows the keyboard as visual focus once Tab brought it there (a click on a
    // button leaves Return to the list); a plain item that chooses with the arrows takes the
    // keyboard by Tab only.
    in.controlTakesArrows = focus->property("takesArrows").toBool();
    in.controlFocused = focus->property("visualFocus").toBool() || in.controlTakesArrows;
    in.controlLeavesOnEscape = in.controlFocused && focus->property("leavesOnEscape").toBool();
  }
  in.pageFocused = focusInPage(focusWindow);
  UIState& ui = *env->ui();
  in.commandBarOpen = ui.commandBarOpen();
  in.commandTextEmpty = ui.commandText().isEmpty();
  in.hasCommandTokens = !ui.commandTokens().isEmpty();
  in.place = ui.place();
  in.layer = layerOver(*env, focusWindow);

  const Decision d = route(in);
  // The platform matches shortcuts by the layout's own key, which a layout without Latin letters
  // never gives: the window's shortcut for the Latin key is run here, where a Latin key's would
  // run (never over a field's typing).
  if (latin != 0 && shortcutOverride && d.outcome == Outcome::pass && !in.pageFocused &&
      (!in.fieldFocused || (in.modifiers & kCommanding))) {
    const QKeySequence keys(QKeyCombination(in.modifiers & kAnyModifier, Qt::Key(latin)));
    if (fireShortcut(focusWindow, keys)) {
      firedScanCode_ = scanCode;
      event->accept();
      return true;
    }
  }
  switch (d.outcome) {
    case Outcome::pass:
      return false;
    case Outcome::typeIntoField:
      // Accepting the override keeps the shortcut from firing; the key press then reaches the
      // field (or nobody, outside a field).
      event->accept();
      return true;
    case Outcome::swallow:
      if (shortcutOverride) return false;
      perform(d.action, nullptr);
      return true;
    case Outcome::ifHandled: {
      if (shortcutOverride) return false;
      bool handled = false;
      perform(d.action, &handled);
      return handled;
    }
  }
  return false;
}

bool KeyRouter::fireShortcut(QWindow* window, const QKeySequence& keys) {
  if (!window) return false;
  for (QObject* object : window->findChildren<QObject*>()) {
    const bool action = object->inherits("QQuickAction");
    const bool shortcut = !action && object->inherits("QQuickShortcut");
    if (!action && !shortcut) continue;
    if (!object->property("enabled").toBool()) continue;
    if (action && holds(object->property("shortcut"), keys))
      return QMetaObject::invokeMethod(object, "trigger");
    if (shortcut &&
        (holds(object->property("sequence"), keys) || holds(object->property("sequences"), keys)))
      return QMetaObject::invokeMethod(object, "activated");
  }
  return false;
}

void KeyRouter::perform(Action action, bool* handled) {
  AppEnvironment* env = env_.data();
  if (!env) return;
  UIState& ui = *env->ui();
  switch (action) {
    case Action::none:
      break;
    case Action::commandBarActivate:
      env->commandBarActivate();
      break;
    case Action::removeLastToken: {
      QStringList tokens = ui.commandTokens();
      tokens.removeLast();
      ui.setCommandTokens(tokens);
      break;
    }
    case Action::closeCommandBar:
      ui.setCommandBarOpen(false);
      break;
    case Action::commandDown:
      env->commandMove(1);
      break;
    case Action::commandUp:
      env->commandMove(-1);
      break;
    case Action::escapeWhileEditing:
      if (handled) *handled = env->escapeWhileEditing();
      break;
    case Action::escape:
      env->escape();
      break;
    case Action::openSelection:
      env->openSelection();
      break;
    case Action::selectNext:
      env->stepSelection(1);
      break;
    case Action::selectPrevious:
      env->stepSelection(-1);
      break;
    case Action::calendarBack:
      env->shiftCalendar(-1);
      break;
    case Action::calendarForward:
      env->shiftCalendar(1);
      break;
    case Action::leavePage:
      // The list that shows the open conversation takes the keyboard, as after j or k.
      Q_EMIT env->selectionStepped();
      break;
  }
}

}  // namespace norl
