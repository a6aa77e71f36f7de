#pragma once

// What the display tests' program learnt at its start about the X display it runs on, and the
// real pointer and keyboard on it.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace norl::test {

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
