#pragma once

// What the Today screen shows, for QML: the greeting and date line, the visible Your-turn rows
// with their texts, the next meeting, the agenda split at the present, the all-clear view and the
// agent line, and the screen's actions. Events are read through one cache keyed by the present's
// day and the events revision, so a clock tick never reads the store.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <vector>

#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/KeyedRowsModel.h"
#include "app/state/today/TodayRules.h"

namespace norl {

class TodayState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // Whether the screen is in sight. While it is not (another place shows), changes are held
  // back and told at once when it comes back, so a hidden Today does no work for each of them.
  Q_PROPERTY(bool live READ live WRITE setLive NOTIFY liveChanged)
  // Rows (data and the fold): they change on reloads, never on a tick.
  Q_PROPERTY(int rowCount READ rowCount NOTIFY rowsChanged)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  // The same rows for the card's list, each kept by its id while its texts change, so the row
  // that has the keyboard keeps it (and a screen reader its place) when mail arrives.
  Q_PROPERTY(norl::KeyedRowsModel* shownRows READ shownRows CONSTANT)
  Q_PROPERTY(QString foldText READ foldText NOTIFY rowsChanged)
  // The day: these follow the clock and the events.
  Q_PROPERTY(QString greeting READ greeting NOTIFY dayChanged)
  Q_PROPERTY(QString dateLine READ dateLine NOTIFY dayChanged)
  Q_PROPERTY(bool hasNextEvent READ hasNextEvent NOTIFY dayChanged)
  Q_PROPERTY(QVariantMap nextEvent READ nextEvent NOTIFY dayChanged)
  Q_PROPERTY(QVariantMap agenda READ agenda NOTIFY dayChanged)
  Q_PROPERTY(QString allClearSentence READ allClearSentence NOTIFY dayChanged)
  Q_PROPERTY(QVariantList allClearMeetings READ allClearMeetings NOTIFY dayChanged)
  Q_PROPERTY(QString agentLineText READ agentLineText NOTIFY dayChanged)
  // The button's word, empty for none.
  Q_PROPERTY(QString agentLineButton READ agentLineButton NOTIFY dayChanged)
  Q_PROPERTY(QString handoffMenuText READ handoffMenuText NOTIFY rowsChanged)

 public:
  explicit TodayState(QObject* parent = nullptr);

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  [[nodiscard]] bool live() const { return live_; }
  void setLive(bool live);

  [[nodiscard]] int rowCount() const;
  [[nodiscard]] QVariantList rows() const;
  [[nodiscard]] KeyedRowsModel* shownRows() const { return shownRows_; }
  [[nodiscard]] QString foldText() const;
  [[nodiscard]] QString greeting() const;
  [[nodiscard]] QString dateLine() const;
  [[nodiscard]] bool hasNextEvent() const { return nextMeeting().has_value(); }
  [[nodiscard]] QVariantMap nextEvent() const;
  [[nodiscard]] QVariantMap agenda() const;
  [[nodiscard]] QString allClearSentence() const;
  [[nodiscard]] QVariantList allClearMeetings() const;
  [[nodiscard]] QString agentLineText() const;
  [[nodiscard]] QString agentLineButton() const;
  [[nodiscard]] QString handoffMenuText() const;

  // The events of the present's day and the next, read once per day and events revision.
  [[nodiscard]] const std::vector<Event>& events() const;
  [[nodiscard]] std::optional<Event> nextMeeting() const;
  [[nodiscard]] std::optional<AgentLineText> agentLine() const;

  // A row's time column at the present QML passes (so the binding follows the clock).
  Q_INVOKABLE QString rowTime(const QDateTime& date, const QDateTime& present) const;
  // A click on a row: selects it; opens a conversation at once, an item on its second click.
  Q_INVOKABLE void clickRow(const QString& rowId, bool wasSelected);
  Q_INVOKABLE void openRow(const QString& rowId);
  // The row's menu: each selects the row first.
  Q_INVOKABLE void handOffRow(const QString& rowId);
  Q_INVOKABLE void doneRow(const QString& rowId);
  Q_INVOKABLE void notMineRow(const QString& rowId);
  Q_INVOKABLE void toggleExpanded();
  // The next-up card's buttons and background.
  Q_INVOKABLE void brief();
  Q_INVOKABLE void join();
  Q_INVOKABLE void clearSelection();
  // A meeting of the agenda opens in Calendar; a timed item opens its conversation.
  Q_INVOKABLE void openEvent(const QString& eventId);
  Q_INVOKABLE void openTimelineItem(const QString& itemId);
  Q_INVOKABLE void runAgentLineAction();
  // The new-message button: the overlays close before the sheet opens.
  Q_INVOKABLE void newMessage();

 Q_SIGNALS:
  void envChanged();
  void liveChanged();
  void rowsChanged();
  void dayChanged();

 private:
  [[nodiscard]] QVariantMap eventRow(const Event& event, bool past) const;
  [[nodiscard]] QVariantMap itemRow(const TodayItem& item, bool past) const;
  [[nodiscard]] QString ownerOf(const Event& event) const;

  QPointer<AppEnvironment> env_;
  KeyedRowsModel* shownRows_;
  bool live_ = true;
  // Announcements held back until the reload under way has ended, or while not live.
  bool rowsWaiting_ = false;
  bool dayWaiting_ = false;
  mutable std::optional<std::pair<Date, int>> cacheKey_;
  mutable std::vector<Event> cache_;
};

}  // namespace norl
