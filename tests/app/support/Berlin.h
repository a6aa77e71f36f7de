#pragma once

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>

#include "core/util/Clock.h"

namespace norl {

// A wall-clock time in Berlin: the app's tests pin their days to one zone with summer time.
inline Date berlin(int y, int mo, int d, int h = 0, int mi = 0, double s = 0) {
  const QDateTime t(QDate(y, mo, d), QTime(h, mi), QTimeZone("Europe/Berlin"));
  return dateFromSeconds(static_cast<double>(t.toSecsSinceEpoch()) + s);
}

}  // namespace norl
