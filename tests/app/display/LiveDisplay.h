#pragma once

// What the display tests' program learnt at its start about the X display it runs on, and the
// real pointer and keyboard on it.

#include <QString>
#include <QStringList>

namespace norl::test {

struct LiveDisplay {
  // Why the tests of a real display cannot run here (empty when they can).
  static const QString& missingReason();
  // Runs xdotool on the display (real pointer and key events, as the X server sends them);
  // true when it succeeded.
  static bool xdotool(const QStringList& arguments);
};

}  // namespace norl::test
