#pragma once

// What the display tests' program learnt at its start about the X display it runs on, and the
// real pointer and keyboard on it.

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace norl::test {

// How long a test waits for an event it needs (a window made active, a key through, a row
// selected): far beyond what a machine at load 40 takes, so only a hang reaches it.
constexpr int kEventWait = 60000;

// The keys that have gone through a window (their release has come), modifiers aside: a key
// sent by the X server is waited for until it has.
struct KeysThrough : QObject {
  int released = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyRelease) return false;
    const auto* key = static_cast<QKeyEvent*>(e);
    const int k = key->key();
    if (!key->isAutoRepeat() && k != Qt::Key_Control && k != Qt::Key_Shift) ++released;
    return false;
  }
};

// A window manager (openbox) on the display while it lives, as every desktop has one: it frames
// and places windows and holds them to the sizes they ask for, where the bare X server gives a
// window whatever size it is told.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  // Why it does not run (empty when it does).
  [[nodiscard]] const QString& missingReason() const { return missing_; }

 private:
  QProcess process_;
  QString missing_;
};

struct LiveDisplay {
  // Why the tests of a real display cannot run here (empty when they can).
  static const QString& missingReason();
  // Why a screen reader's client cannot attach to the window here (empty when it can): the
  // private session bus, the accessibility bus on it and Qt's accessibility turned on.
  static const QString& readerMissingReason();
  // Runs xdotool on the display (real pointer and key events, as the X server sends them);
  // true when it succeeded.
  static bool xdotool(const QStringList& arguments);
  // Has the helper process end when this program does, however it ends.
  static void endWithThisProgram(QProcess& process);
};

}  // namespace norl::test
