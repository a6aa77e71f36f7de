#pragma once

// What the event panel and its held-invite box show for one event, read from the store by id and
// read again whenever events, calendars, accounts, Activity, settings or the present change. The
// panel's buttons act through it.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <optional>

#include "app/state/shared/AppEnvironment.h"
#include "core/models/Event.h"

namespace norl {

class EventPanelState : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(QString eventId READ eventId WRITE setEventId NOTIFY eventIdChanged)
  // The event is stored: the panel shows only then.
  Q_PROPERTY(bool available READ available NOTIFY viewChanged)
  // Everything the panel draws: title, color, hold, timeLine, peopleLine, peopleIsHold, held,
  // heldDetail, sendLabel, hasJoin, offersAnswers, responseSymbol, responseText, startsChip,
  // hasNote, noteHeader, noteLink, summaryLines, brief, briefBy, askBrief, client, calendarLink.
  Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)
  // A held item is being sent: both buttons of the held-invite box wait.
  Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)

 public:
  explicit EventPanelState(QObject* parent = nullptr);

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  [[nodiscard]] const QString& eventId() const { return eventId_; }
  void setEventId(const QString& id);
  [[nodiscard]] bool available() const { return event_.has_value(); }
  [[nodiscard]] const QVariantMap& view() const { return view_; }
  [[nodiscard]] bool sending() const { return sending_; }
  [[nodiscard]] const std::optional<Event>& event() const { return event_; }

  // Opens the meeting link (web links only).
  Q_INVOKABLE void join();
  // Opens the last meeting's notes (web links only).
  Q_INVOKABLE void openNote();
  // The held-invite box's Discard: drops the held item at once and closes the panel.
  Q_INVOKABLE void discard();
  // The held-invite box's send: sends what was held; the box waits until it has ended.
  Q_INVOKABLE void send();
  // Going, Maybe or No ("accepted", "tentative", "declined").
  Q_INVOKABLE void respond(const QString& answer);
  // Asks the hand-off assistant for a brief of this meeting.
  Q_INVOKABLE void askBrief();
  // Opens the event in this computer's calendar app.
  Q_INVOKABLE void openCalendar();

 Q_SIGNALS:
  void envChanged();
  void eventIdChanged();
  void viewChanged();
  void sendingChanged();

 private:
  void reread();
  void rebuild();

  QPointer<AppEnvironment> env_;
  QString eventId_;
  std::optional<Event> event_;
  QVariantMap view_;
  bool sending_ = false;
};

}  // namespace norl
