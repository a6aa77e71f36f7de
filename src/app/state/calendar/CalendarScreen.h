#pragma once

// What the Calendar place draws, for its QML views: the visible range and its texts, the legend,
// the grid's day cells, all-day chips and laid-out blocks, the list's day sections, and the now
// line. Events are read once per range and events revision and shared by the grid and the list;
// a clock tick only moves the now line (and, in the list, the split of today's rows).

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QDateTime>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QVariantList>

#include <vector>

#include "app/state/calendar/CalendarRules.h"
#include "app/state/shared/AppEnvironment.h"

namespace norl {

// One timed event as the grid draws it: its texts, its look (calendar colour, held, declined)
// and its place (day, lane, top and height).
struct EventBlock {
  QString id, title, color, secondLine;
  QString when;  // its day, time and hold, as a screen reader says them
  bool held = false, declined = false, hasJoin = false;
  double y = 0, height = 0, topPadding = 0;
  int lane = 0, lanes = 1, titleLines = 1, day = 0;
  int order = 0;  // the day's index times 10,000 plus the block's place in its day
};

// The grid's laid-out blocks of every day, one row each, in day order. The grid's delegates take
// their values as roles, so drawing a busy week converts no lists of maps into script objects.
class WeekBlocks : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by CalendarScreen")

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    TitleRole,
    ColorRole,
    HeldRole,
    DeclinedRole,
    YRole,
    HeightRole,
    LaneRole,
    LanesRole,
    TitleLinesRole,
    TopPaddingRole,
    SecondLineRole,
    HasJoinRole,
    DayRole,
    OrderRole,
    WhenRole,
  };

  using QAbstractListModel::QAbstractListModel;
  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
  [[nodiscard]] const std::vector<EventBlock>& blocks() const { return blocks_; }
  // Replaces every row; nothing is signalled when the rows are the same.
  void reset(std::vector<EventBlock> blocks);

 private:
  std::vector<EventBlock> blocks_;
};

class CalendarScreen : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(QString mode READ mode NOTIFY rangeChanged)
  Q_PROPERTY(QString rangeText READ rangeText NOTIFY rangeChanged)
  Q_PROPERTY(QString countLine READ countLine NOTIFY calendarsChanged)
  // Each entry: {id, name, color}.
  Q_PROPERTY(QVariantList legend READ legend NOTIFY calendarsChanged)
  // Each day: {weekday, dayNumber, isToday}.
  Q_PROPERTY(QVariantList days READ days NOTIFY gridChanged)
  Q_PROPERTY(int todayIndex READ todayIndex NOTIFY gridChanged)
  // Per day, its all-day chips: {id, title, color}.
  Q_PROPERTY(QVariantList allDay READ allDay NOTIFY gridChanged)
  Q_PROPERTY(bool hasAllDay READ hasAllDay NOTIFY gridChanged)
  // Every day's laid-out blocks.
  Q_PROPERTY(norl::WeekBlocks* blocks READ blocks CONSTANT)
  Q_PROPERTY(int nowDay READ nowDay NOTIFY nowLineChanged)
  Q_PROPERTY(double nowY READ nowY NOTIFY nowLineChanged)
  // The list's days: {label, dateText, isToday, nowText, before: [row], after: [row]}, each row
  // {id, title, timeText, color, dashed, past, showJoin, people, chips: [{text, tone}], hasJoin}.
  Q_PROPERTY(QVariantList sections READ sections NOTIFY listChanged)
  Q_PROPERTY(bool listEmpty READ listEmpty NOTIFY listChanged)
  // The present in "H:mm", for the list's now line.
  Q_PROPERTY(QString nowText READ nowText NOTIFY nowTextChanged)
  // The enabled calendars offered for a new event: {id, text}.
  Q_PROPERTY(QVariantList calendarOptions READ calendarOptions NOTIFY calendarsChanged)
  // "Hand to Claude" or "Hand to Codex".
  Q_PROPERTY(QString handOffLabel READ handOffLabel NOTIFY settingsChanged)
  // The hour labels "0:00" to "23:00" and an empty one for the closing line.
  Q_PROPERTY(QStringList hourLabels READ hourLabels CONSTANT)
  Q_PROPERTY(double hourHeight READ hourHeight CONSTANT)
  Q_PROPERTY(double gutter READ gutter CONSTANT)
  Q_PROPERTY(double panelWidth READ panelWidth CONSTANT)

 public:
  explicit CalendarScreen(QObject* parent = nullptr);

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);

  [[nodiscard]] QString mode() const;
  [[nodiscard]] const QString& rangeText() const { return rangeText_; }
  [[nodiscard]] const QString& countLine() const { return countLine_; }
  [[nodiscard]] const QVariantList& legend() const { return legend_; }
  [[nodiscard]] const QVariantList& days() const { return days_; }
  [[nodiscard]] int todayIndex() const { return todayIndex_; }
  [[nodiscard]] const QVariantList& allDay() const { return allDay_; }
  [[nodiscard]] bool hasAllDay() const { return hasAllDay_; }
  [[nodiscard]] WeekBlocks* blocks() const { return blocks_; }
  [[nodiscard]] int nowDay() const { return nowDay_; }
  [[nodiscard]] double nowY() const { return nowY_; }
  [[nodiscard]] const QVariantList& sections() const { return sections_; }
  [[nodiscard]] bool listEmpty() const { return listEmpty_; }
  [[nodiscard]] QString handOffLabel() const;
  [[nodiscard]] const QString& nowText() const { return nowText_; }
  [[nodiscard]] QVariantList calendarOptions() const;
  [[nodiscard]] static QStringList hourLabels();
  [[nodiscard]] static double hourHeight() { return CalendarMetrics::hourHeight; }
  [[nodiscard]] static double gutter() { return CalendarMetrics::gutter; }
  [[nodiscard]] static double panelWidth() { return CalendarMetrics::panelWidth; }

  // The events of the range now shown, in start order.
  [[nodiscard]] const std::vector<Event>& events() const { return events_; }
  // How many times the events were read from the workspace.
  [[nodiscard]] int reads() const { return reads_; }

  // Header controls.
  Q_INVOKABLE void chooseMode(const QString& mode);
  Q_INVOKABLE void goToday();
  Q_INVOKABLE void shift(int count);
  // The panel's top-left corner beside a selected block or row in a card of width by height.
  Q_INVOKABLE QPointF panelPosition(const QRectF& block, double width, double height) const;
  // A double click on empty grid space at (x, y) from the first column's left edge and the 0:00
  // line proposes a new event there.
  Q_INVOKABLE void newEventAt(double x, double y, double columnWidth);
  // A single click on empty space closes the panel.
  Q_INVOKABLE void clearSelection();
  // A click on a block or row selects it, or unselects it when it was selected.
  Q_INVOKABLE void toggleSelection(const QString& eventId);
  // Opens the event's meeting link (web links only).
  Q_INVOKABLE void join(const QString& eventId);
  // Opens the hand-off panel for the event.
  Q_INVOKABLE void handOff(const QString& eventId);

  // The new-event sheet.
  Q_INVOKABLE QString firstCalendarId() const;
  // "Work · Anna's Google" for the calendar with that id; empty for none.
  Q_INVOKABLE QString calendarOptionText(const QString& calendarId) const;
  // "Fri, Dec 12, 10:00".
  Q_INVOKABLE QString pickerText(const QDateTime& time) const;
  // "December 2026"; month counts from 0.
  Q_INVOKABLE QString monthTitle(int year, int month) const;
  // The day of `day` at hour:minute, never before `minimum` when one is given.
  Q_INVOKABLE QDateTime pickTime(const QDateTime& day, int hour, int minute,
                                 const QVariant& minimum) const;
  // `time` moved by whole days and then by minutes, never before `minimum` when one is given.
  Q_INVOKABLE QDateTime moveTime(const QDateTime& time, int days, int minutes,
                                 const QVariant& minimum) const;
  Q_INVOKABLE bool sameDay(const QDateTime& a, const QDateTime& b) const;
  // Whether any moment of that day is on or after `minimum`.
  Q_INVOKABLE bool dayAllowed(const QDateTime& day, const QVariant& minimum) const;
  // Hands the sheet's values as they stand to the application.
  Q_INVOKABLE void createEvent(const QString& title, const QDateTime& start, const QDateTime& end,
                               const QString& calendarId, const QString& guests);

 Q_SIGNALS:
  void envChanged();
  void rangeChanged();
  void calendarsChanged();
  void gridChanged();
  void nowLineChanged();
  void listChanged();
  void settingsChanged();
  void nowTextChanged();

 private:
  void refresh();
  void readEvents();
  void rebuildHeader();
  void rebuildGrid();
  void rebuildList();
  void moveNowLine();
  [[nodiscard]] const Event* find(const QString& eventId) const;
  [[nodiscard]] QString colorOf(const std::string& calendarId) const;

  QPointer<AppEnvironment> env_;
  std::unique_ptr<icu::Calendar> calendar_;
  CalendarMode mode_ = CalendarMode::week;
  DateRange visible_;
  std::vector<Date> gridDays_;
  DateRange read_;  // the range whose events are held
  int readRevision_ = -1;
  int reads_ = 0;
  std::vector<Event> events_;
  std::optional<int32_t> listDay_;  // the day the list's split was made for

  QString rangeText_;
  QString countLine_;
  QVariantList legend_;
  QVariantList days_;
  int todayIndex_ = -1;
  QVariantList allDay_;
  bool hasAllDay_ = false;
  WeekBlocks* blocks_ = nullptr;
  int nowDay_ = -1;
  double nowY_ = 0;
  QVariantList sections_;
  bool listEmpty_ = true;
  QString nowText_;
};

}  // namespace norl
