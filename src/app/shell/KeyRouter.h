#pragma once

// Watches every key press before the menus and the focused view see it: gives the plain keys of
// the main window their meaning (Return opens, Escape closes, the arrows move through lists and
// calendar ranges, and the command bar's own keys) and keeps the menu shortcuts without a
// modifier from firing while the owner types or reads a mail's page. A field has focus when the
// focus object takes input-method text; a key is typed into it by accepting its shortcut override.
// While a sheet, panel or menu shows over the window, the keys are its own: nothing behind it
// moves.

#include <QObject>
#include <QPointer>
#include <QString>

#include <set>

#include "app/state/shell/UIState.h"

class QKeyEvent;
class QKeySequence;
class QWindow;

namespace norl {

class AppEnvironment;

class KeyRouter : public QObject {
  Q_OBJECT

 public:
  // The keys whose menu shortcuts have no modifier.
  static const std::set<QString>& singleKeys();

  // What shows over the main window and takes the keys the window would otherwise use.
  enum class Layer {
    none,
    panel,  // a panel of the main view that Escape closes (hand-off, snooze, event panel)
    sheet,  // a sheet, a menu or the first run: every plain key is its own, Escape included
  };

  // What the router knows about one key event.
  struct Input {
    bool shortcutOverride = false;  // the override query that comes before a shortcut
    int key = 0;                    // Qt::Key
    Qt::KeyboardModifiers modifiers;
    QString text;  // the characters, lower-cased
    bool hasFocusWindow = true;
    bool inMainWindow = true;
    bool fieldFocused = false;
    // The keyboard is on a control the owner reached by Tab: Return presses it.
    bool controlFocused = false;
    // That control chooses within itself with Left and Right (segments, tabs).
    bool controlTakesArrows = false;
    // That control gives the keyboard up on Escape when nothing shows over the window (a place
    // within a view the owner tabbed into, such as the grid's events).
    bool controlLeavesOnEscape = false;
    // The keyboard is in a mail body's page: its keys are the page's (and a screen reader's
    // browse mode reads it by letters); Escape gives Norl its keys back.
    bool pageFocused = false;
    bool commandBarOpen = false;
    bool commandTextEmpty = true;
    bool hasCommandTokens = false;
    Place place = Place::today;
    Layer layer = Layer::none;
  };

  enum class Action {
    none,
    commandBarActivate,
    removeLastToken,
    closeCommandBar,
    commandDown,
    commandUp,
    escapeWhileEditing,
    escape,
    openSelection,
    selectNext,
    selectPrevious,
    calendarBack,
    calendarForward,
    leavePage,
  };
  // pass: the event goes on; swallow: nobody sees it; typeIntoField: the focused field gets the
  // key instead of a shortcut; ifHandled: swallowed when the action says it handled the key.
  enum class Outcome { pass, swallow, typeIntoField, ifHandled };

  struct Decision {
    Outcome outcome = Outcome::pass;
    Action action = Action::none;
    bool operator==(const Decision&) const = default;
  };

  [[nodiscard]] static Decision route(const Input& input);

  // The key of the same place on a Latin keyboard, for a key whose character is of another script
  // (Cyrillic, Greek, Hebrew, Arabic): those layouts' users press the keys of the Latin letters
  // for the shortcuts. 0 for a key of a Latin layout (AZERTY and QWERTZ keep the key that carries
  // the letter), and for a key that has no letter or digit there. `scanCode` is the platform's
  // key code (X and Wayland: the evdev code + 8).
  [[nodiscard]] static int latinKey(int key, const QString& text, quint32 scanCode);

  // The one router of the process, installed on the application the first time.
  static KeyRouter& shared();
  // Points the router at env (held weakly) and at the main window.
  void install(AppEnvironment* env, QWindow* mainWindow);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  KeyRouter() = default;
  bool handle(QKeyEvent* event, bool shortcutOverride);
  // Runs the focus window's shortcut (an action of its menus or a Shortcut) for the key; whether
  // one took it.
  static bool fireShortcut(QWindow* window, const QKeySequence& keys);
  void perform(Action action, bool* handled);

  QPointer<AppEnvironment> env_;
  QPointer<QWindow> mainWindow_;
  bool installed_ = false;
  // The key code whose override query fired a shortcut through its Latin key: its key press, which
  // follows, is swallowed.
  quint32 firedScanCode_ = 0;
};

}  // namespace norl
