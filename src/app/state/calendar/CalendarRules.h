#pragma once

// What the Calendar place shows, worked out from the records, the view state and the present:
// ranges and their texts, the header's legend and count line, the lane layout of a day column,
// where a click on empty grid space lands, the now line and the place of the event panel.
// Every function takes the calendar (its time zone) it counts days in; none keeps state.

#include <unicode/calendar.h>

#include <QPointF>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "app/state/shell/UIState.h"
#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Event.h"
#include "core/util/Clock.h"

namespace norl {

// A half-open range of dates: start belongs to it, end does not.
struct DateRange {
  Date start{};
  Date end{};
  [[nodiscard]] bool contains(Date d) const { return d >= start && d < end; }
  friend bool operator==(const DateRange&, const DateRange&) = default;
};

// The start of the day that holds `date`.
[[nodiscard]] Date startOfDay(Date date, const icu::Calendar& calendar);
// `date` moved by whole calendar days, keeping its wall-clock time across clock changes.
[[nodiscard]] Date addDays(Date date, int days, const icu::Calendar& calendar);
[[nodiscard]] bool isSameDay(Date a, Date b, const icu::Calendar& calendar);

// The start of the Monday of the week that holds `date`, whatever the locale's first weekday.
[[nodiscard]] Date weekStart(Date date, const icu::Calendar& calendar);

// The range the Calendar place shows: the anchor's day, or its Monday-to-Monday week.
[[nodiscard]] DateRange visibleRange(CalendarMode mode, Date anchor, const icu::Calendar& calendar);
// The seven days of a week range, each a start of day.
[[nodiscard]] std::vector<Date> weekDays(const DateRange& range, const icu::Calendar& calendar);
// The days the grid shows: the one day of the day mode or the week's seven.
[[nodiscard]] std::vector<Date> gridDays(CalendarMode mode, const DateRange& visible,
                                         const icu::Calendar& calendar);
// The list's range: seven days from today when today is in the visible week, else the week.
[[nodiscard]] DateRange listRange(const DateRange& visible, Date present,
                                  const icu::Calendar& calendar);
// "Friday, December 12" for a day, "December 8 to December 14" for a week.
[[nodiscard]] QString rangeText(CalendarMode mode, const DateRange& range,
                                const icu::Calendar& calendar);

// "3 calendars from 2 accounts" over the enabled calendars; none when no calendar is enabled.
[[nodiscard]] std::optional<QString> countLine(const std::vector<CalendarInfo>& calendars);
// For each account in order, its first enabled calendar.
[[nodiscard]] std::vector<CalendarInfo> legend(const std::vector<Account>& accounts,
                                               const std::vector<CalendarInfo>& calendars);

// The top-left corner of the event panel beside the selected block or row `block`, in a card of
// `width` by `height` (all in the card's coordinates).
[[nodiscard]] QPointF panelPosition(const QRectF& block, double width, double height);

// Layout constants of the Calendar place.
struct CalendarMetrics {
  static constexpr double hourHeight = 50;
  static constexpr double gutter = 52;
  static constexpr double panelWidth = 316;
  static constexpr double panelGap = 10;
  static constexpr double edgeMargin = 8;
  static constexpr double assumedPanelHeight = 360;
};

// One timed event laid out in its day column.
struct Placed {
  const Event* event = nullptr;
  double y = 0;       // from the 0:00 line
  double height = 0;  // at least 18
  int lane = 0;
  int lanes = 1;  // the same for every event of one cluster
};

// Whether `event` touches the day [day, nextDay): starts before its end and ends after its start.
[[nodiscard]] inline bool belongsToDay(const Event& event, Date day, Date nextDay) {
  return event.start < nextDay && event.end > day;
}

// Lays the timed events of one day out side by side: overlapping events form a cluster, each
// takes the lowest free lane, and every event of a cluster shares its lane count. Events with
// equal starts keep their input order.
[[nodiscard]] std::vector<Placed> layoutDay(const std::vector<const Event*>& events, Date day,
                                            double hourHeight = CalendarMetrics::hourHeight);

// The start a double click on empty grid space proposes: the column under x (clamped to the
// days), the time under y floored to the half hour. x and y start at the first column's left
// edge and the 0:00 line.
[[nodiscard]] Date clickTime(double x, double y, double columnWidth, const std::vector<Date>& days,
                             const icu::Calendar& calendar,
                             double hourHeight = CalendarMetrics::hourHeight);

// Where the now line goes: the index of the shown day that is today and the line's top (its dot
// centred on the present's height). None when today is not shown.
struct NowLine {
  int day = 0;
  double y = 0;
};
[[nodiscard]] std::optional<NowLine> nowLine(const std::vector<Date>& days, Date present,
                                             const icu::Calendar& calendar,
                                             double hourHeight = CalendarMetrics::hourHeight);

// The index of the shown day that is today, or -1.
[[nodiscard]] int todayIndex(const std::vector<Date>& days, Date present,
                             const icu::Calendar& calendar);

// The day of `day` at hour:minute, moved up to `minimum` when it would lie before it.
[[nodiscard]] Date pickedTime(Date day, int hour, int minute, std::optional<Date> minimum,
                              const icu::Calendar& calendar);
// `time` moved by whole days (the same clock time on another day) and then by minutes, moved up
// to `minimum` when it would lie before it.
[[nodiscard]] Date movedTime(Date time, int days, int minutes, std::optional<Date> minimum,
                             const icu::Calendar& calendar);

// The user's current calendar in the system's zone; never null (Gregorian in UTC as a last resort).
[[nodiscard]] std::unique_ptr<icu::Calendar> systemCalendar();

}  // namespace norl
