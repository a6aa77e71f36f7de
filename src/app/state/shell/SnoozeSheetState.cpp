/*
 * Edits one custom snooze time, held in date_, a part at a time and hands it to the environment
 * when later() accepts it. The day and clock edits leave the other part to QDateTime and then emit
 * changed, which serves all the properties. Passing through a past time while editing is allowed;
 * the check waits until later().
 */
#include "app/state/shell/SnoozeSheetState.h"

#include "app/state/shared/Formatting.h"

namespace norl {

SnoozeSheetState::SnoozeSheetState(QObject* parent)
    : QObject(parent), date_(initialDate(QDateTime::currentDateTime())) {}

QDateTime SnoozeSheetState::initialDate(const QDateTime& systemNow) {
  const QDateTime later = systemNow.addDays(2);
  return later.isValid() ? later : systemNow;
}

bool SnoozeSheetState::allows(const QDateTime& chosen, const QDateTime& systemNow) {
  return chosen.isValid() && chosen >= systemNow;
}

QString SnoozeSheetState::chosenText() const {
  const Date chosen = UIState::fromDateTime(date_);
  return Fmt::fullDay(chosen) + QStringLiteral(" \u00B7 ") + Fmt::time(chosen);
}

void SnoozeSheetState::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  env_ = env;
  Q_EMIT changed();
}

void SnoozeSheetState::setDay(const QDate& day) {
  if (!day.isValid()) return;
  date_.setDate(day);
  Q_EMIT changed();
}

void SnoozeSheetState::shiftDay(int days) {
  date_.setDate(date_.date().addDays(days));
  Q_EMIT changed();
}

void SnoozeSheetState::shiftMonth(int months) {
  date_.setDate(date_.date().addMonths(months));
  Q_EMIT changed();
}

void SnoozeSheetState::setHour(int hour) {
  if (hour < 0 || hour > 23) return;
  // The new QTime has no seconds, so 15:40:27 with hour 16 becomes 16:40:00.
  date_.setTime(QTime(hour, date_.time().minute()));
  Q_EMIT changed();
}

void SnoozeSheetState::setMinute(int minute) {
  if (minute < 0 || minute > 59) return;
  date_.setTime(QTime(date_.time().hour(), minute));
  Q_EMIT changed();
}

bool SnoozeSheetState::later() {
  // Compared with the clock at the press, since the sheet may have stood open past the chosen
  // time.
  if (!env_ || !allows(date_, QDateTime::currentDateTime())) return false;
  env_->snooze(UIState::fromDateTime(date_));
  return true;
}

}  // namespace norl
