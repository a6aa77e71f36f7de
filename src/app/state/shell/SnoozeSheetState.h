#pragma once

// The custom snooze time of the date sheet: it starts two days from the system's present at the
// same time of day, is changed by day, hour and minute, and "Later" refuses a time already past.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>

#include "app/state/shared/AppEnvironment.h"

namespace norl {

class SnoozeSheetState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY changed)
  Q_PROPERTY(QDateTime date READ date NOTIFY changed)
  Q_PROPERTY(int year READ year NOTIFY changed)
  Q_PROPERTY(int month READ month NOTIFY changed)  // 0 to 11, as the month grid counts
  Q_PROPERTY(int day READ day NOTIFY changed)
  Q_PROPERTY(int hour READ hour NOTIFY changed)
  Q_PROPERTY(int minute READ minute NOTIFY changed)
  // "Monday, March 30 · 15:40": the chosen day and time.
  Q_PROPERTY(QString chosenText READ chosenText NOTIFY changed)

 public:
  explicit SnoozeSheetState(QObject* parent = nullptr);

  // Where the sheet starts: two calendar days after `systemNow`.
  [[nodiscard]] static QDateTime initialDate(const QDateTime& systemNow);
  // Whether a chosen time may be used: not before the system's present.
  [[nodiscard]] static bool allows(const QDateTime& chosen, const QDateTime& systemNow);

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  [[nodiscard]] QDateTime date() const { return date_; }
  [[nodiscard]] int year() const { return date_.date().year(); }
  [[nodiscard]] int month() const { return date_.date().month() - 1; }
  [[nodiscard]] int day() const { return date_.date().day(); }
  [[nodiscard]] int hour() const { return date_.time().hour(); }
  [[nodiscard]] int minute() const { return date_.time().minute(); }
  [[nodiscard]] QString chosenText() const;

  Q_INVOKABLE void setDay(const QDate& day);
  // Moves the day by that many days (the arrows on the day grid), across months and years.
  Q_INVOKABLE void shiftDay(int days);
  Q_INVOKABLE void setHour(int hour);
  // The month before or after, the day clamped to its length.
  Q_INVOKABLE void shiftMonth(int months);
  Q_INVOKABLE void setMinute(int minute);
  // Snoozes until the chosen time; false (and nothing done) when that time has passed.
  Q_INVOKABLE bool later();

 Q_SIGNALS:
  void changed();

 private:
  QPointer<AppEnvironment> env_;
  QDateTime date_;
};

}  // namespace norl
