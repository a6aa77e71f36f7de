/*
 * Turns an anchor date, a view mode and the present into day ranges, and events into positions in
 * a day column. The range functions build on startOfDay and addDays, which work on a clone of the
 * caller's calendar, so the calendar passed in is left unchanged. The layout, click and now-line
 * functions share one vertical scale, time elapsed since the day's start times the hour height,
 * and must keep it in common or blocks, clicks and line drift apart. The last two functions apply
 * the time pickers' lower bound.
 */
#include "app/state/calendar/CalendarRules.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/state/shared/Formatting.h"
#include "core/util/LocalDay.h"

namespace norl {

namespace {

// UDate counts milliseconds as a double, while Date converts through seconds.
UDate toUDate(Date d) {
  return toSeconds(d) * 1000.0;
}
Date fromUDate(UDate u) {
  return dateFromSeconds(u / 1000.0);
}

}  // namespace

std::unique_ptr<icu::Calendar> systemCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_SUCCESS(status) && calendar) return calendar;
  // ICU calls do nothing when handed a failed status, so it has to be cleared before the fallback
  // is built.
  status = U_ZERO_ERROR;
  return std::make_unique<icu::GregorianCalendar>(*icu::TimeZone::getGMT(), status);
}

Date startOfDay(Date date, const icu::Calendar& calendar) {
  std::unique_ptr<icu::Calendar> c(calendar.clone());
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(date), status);
  // Clearing the time fields alone is not enough on a day whose midnight the clock skips: the
  // calendar then moves to the first moment of the day.
  c->set(UCAL_HOUR_OF_DAY, 0);
  c->set(UCAL_MINUTE, 0);
  c->set(UCAL_SECOND, 0);
  c->set(UCAL_MILLISECOND, 0);
  const UDate out = c->getTime(status);
  return U_SUCCESS(status) ? fromUDate(out) : date;
}

// Adding to the date field keeps the clock time, so a step across a clock change may span 23 or 25
// hours. Fixed days of 86400 seconds are used only when ICU fails.
Date addDays(Date date, int days, const icu::Calendar& calendar) {
  std::unique_ptr<icu::Calendar> c(calendar.clone());
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(date), status);
  c->add(UCAL_DATE, days, status);
  const UDate out = c->getTime(status);
  return U_SUCCESS(status) ? fromUDate(out) : addSeconds(date, 86400.0 * days);
}

bool isSameDay(Date a, Date b, const icu::Calendar& calendar) {
  const auto x = julianDay(calendar, a);
  const auto y = julianDay(calendar, b);
  return x && y && *x == *y;
}

Date weekStart(Date date, const icu::Calendar& calendar) {
  const Date day = startOfDay(date, calendar);
  std::unique_ptr<icu::Calendar> c(calendar.clone());
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(day), status);
  const int weekday = c->get(UCAL_DAY_OF_WEEK, status);  // Sunday 1 .. Saturday 7
  if (U_FAILURE(status)) return day;
  // Days since Monday: Monday (2) gives 0, Saturday (7) gives 5 and Sunday (1) gives 6, so a
  // Sunday belongs to the week that began six days earlier.
  return addDays(day, -((weekday + 5) % 7), calendar);
}

// Every mode but the day mode gets the week, so the list mode also has a week to page through.
DateRange visibleRange(CalendarMode mode, Date anchor, const icu::Calendar& calendar) {
  const Date start =
      mode == CalendarMode::day ? startOfDay(anchor, calendar) : weekStart(anchor, calendar);
  return {start, addDays(start, mode == CalendarMode::day ? 1 : 7, calendar)};
}

std::vector<Date> weekDays(const DateRange& range, const icu::Calendar& calendar) {
  std::vector<Date> days;
  days.reserve(7);
  for (int i = 0; i < 7; ++i) days.push_back(addDays(range.start, i, calendar));
  return days;
}

std::vector<Date> gridDays(CalendarMode mode, const DateRange& visible,
                           const icu::Calendar& calendar) {
  if (mode == CalendarMode::day) return {visible.start};
  return weekDays(visible, calendar);
}

// The result can reach past the visible week: with December 8 to 15 visible and today December 12,
// the list runs from December 12 up to, but not including, December 19.
DateRange listRange(const DateRange& visible, Date present, const icu::Calendar& calendar) {
  const Date today = startOfDay(present, calendar);
  if (!visible.contains(today)) return visible;
  return {today, addDays(today, 7, calendar)};
}

QString rangeText(CalendarMode mode, const DateRange& range, const icu::Calendar& calendar) {
  if (mode == CalendarMode::day) return Fmt::fullDay(range.start);
  // The range's end is exclusive, so the last day named is the one before it.
  return Fmt::monthDay(range.start) + QStringLiteral(" to ") +
         Fmt::monthDay(addDays(range.end, -1, calendar));
}

// The set counts an account once however many of its calendars are enabled, and an account with
// none enabled is not counted.
std::optional<QString> countLine(const std::vector<CalendarInfo>& calendars) {
  long long n = 0;
  std::set<std::string> accounts;
  for (const auto& c : calendars)
    if (c.enabled) {
      ++n;
      accounts.insert(c.accountId);
    }
  if (n == 0) return std::nullopt;
  const auto m = static_cast<long long>(accounts.size());
  return QStringLiteral("%1 %2 from %3 %4")
      .arg(n)
      .arg(n == 1 ? QStringLiteral("calendar") : QStringLiteral("calendars"))
      .arg(m)
      .arg(m == 1 ? QStringLiteral("account") : QStringLiteral("accounts"));
}

// The outer loop sets the order, and the break keeps one entry per account. An account without an
// enabled calendar gets no entry.
std::vector<CalendarInfo> legend(const std::vector<Account>& accounts,
                                 const std::vector<CalendarInfo>& calendars) {
  std::vector<CalendarInfo> out;
  for (const auto& a : accounts)
    for (const auto& c : calendars)
      if (c.enabled && c.accountId == a.id) {
        out.push_back(c);
        break;
      }
  return out;
}

// Tries the right side, then the left, then below the block. In a card 1000 wide, a block ending
// at 400 needs 400 + 10 + 316 = 726, which is under 992, so the panel goes right at x = 410. The
// height is an assumed one, and the top edge margin wins last, so a card too short for the panel
// still shows its top.
QPointF panelPosition(const QRectF& block, double width, double height) {
  using M = CalendarMetrics;
  double x = 0, y0 = 0;
  const bool right = block.right() + M::panelGap + M::panelWidth < width - M::edgeMargin;
  const bool left = !right && block.left() - M::panelGap - M::panelWidth > M::edgeMargin;
  if (right)
    x = block.right() + M::panelGap;
  else if (left)
    x = block.left() - M::panelGap - M::panelWidth;
  else
    x = std::max(block.right() - M::panelWidth - 16, M::edgeMargin);
  y0 = right || left ? block.top() - 16 : block.bottom() + 6;
  const double y = std::max(std::min(height - M::assumedPanelHeight, y0), M::edgeMargin);
  return {x, y};
}

// The results point to the caller's events, which must outlive them. Example: 9:00-10:00 takes
// lane 0, 9:30-11:00 takes lane 1, and 10:00-10:30 takes lane 0 again because that lane ends as it
// starts. All three form one cluster of two lanes.
std::vector<Placed> layoutDay(const std::vector<const Event*>& events, Date day,
                              double hourHeight) {
  std::vector<const Event*> sorted = events;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Event* a, const Event* b) { return a->start < b->start; });
  std::vector<Placed> result;
  result.reserve(sorted.size());
  struct Entry {
    const Event* event;
    int lane;
  };
  std::vector<Entry> cluster;
  const Date distantPast = Date::min();
  Date clusterEnd = distantPast;
  std::vector<Date> laneEnds;

  // A cluster's lane count is known only once it is complete, so its blocks are placed here and
  // not as events arrive. Parts outside the day are cut off at 0 and 1440 minutes. At 50 per hour,
  // a full hour is 48 high after the gap of 2, and anything under 24 minutes gets the minimum of
  // 18.
  const auto flush = [&] {
    if (cluster.empty()) return;
    int lanes = 0;
    for (const auto& e : cluster) lanes = std::max(lanes, e.lane + 1);
    for (const auto& e : cluster) {
      const double startMinutes =
          std::max(0.0, (toSeconds(e.event->start) - toSeconds(day)) / 60.0);
      const double endMinutes = std::min((toSeconds(e.event->end) - toSeconds(day)) / 60.0, 1440.0);
      const double y = hourHeight * startMinutes / 60.0;
      const double height = std::max(hourHeight * (endMinutes - startMinutes) / 60.0 - 2, 18.0);
      result.push_back({e.event, y, height, e.lane, lanes});
    }
    cluster.clear();
  };

  for (const Event* event : sorted) {
    // Compared with the latest end in the cluster, not the previous event's end, so a long event
    // holds later ones together. An event that starts exactly at that end opens a new cluster.
    if (event->start >= clusterEnd) {
      flush();
      clusterEnd = distantPast;
    }
    laneEnds.clear();
    for (const auto& e : cluster) {
      if (static_cast<size_t>(e.lane) >= laneEnds.size())
        laneEnds.resize(static_cast<size_t>(e.lane) + 1, distantPast);
      laneEnds[static_cast<size_t>(e.lane)] =
          std::max(laneEnds[static_cast<size_t>(e.lane)], e.event->end);
    }
    // When no lane is free, the loop stops one past the last and so opens a new lane.
    int lane = 0;
    while (static_cast<size_t>(lane) < laneEnds.size() &&
           laneEnds[static_cast<size_t>(lane)] > event->start)
      ++lane;
    cluster.push_back({event, lane});
    clusterEnd = std::max(clusterEnd, event->end);
  }
  // The last cluster has no later event to close it.
  flush();
  return result;
}

// hourHeight is a divisor and must be above zero. At 50 per hour, y = 130 is 156 minutes, and the
// integer division by 30 floors it to 150, or 2:30 on a day without a clock change.
Date clickTime(double x, double y, double columnWidth, const std::vector<Date>& days,
               const icu::Calendar& calendar, double hourHeight) {
  const int last = static_cast<int>(days.size()) - 1;
  long long column = columnWidth > 0 ? static_cast<long long>(std::trunc(x / columnWidth)) : 0;
  // The inner max keeps the bounds in order for an empty day list, where last is -1.
  column = std::clamp<long long>(column, 0, std::max(last, 0));
  long long minutes = static_cast<long long>(std::trunc(y / hourHeight * 60.0));
  minutes = minutes / 30 * 30;
  const Date day = days.empty() ? Date{} : days[static_cast<size_t>(column)];
  std::unique_ptr<icu::Calendar> c(calendar.clone());
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(day), status);
  c->add(UCAL_MINUTE, static_cast<int32_t>(minutes), status);
  const UDate out = c->getTime(status);
  return U_SUCCESS(status) ? fromUDate(out) : addSeconds(day, 60.0 * static_cast<double>(minutes));
}

int todayIndex(const std::vector<Date>& days, Date present, const icu::Calendar& calendar) {
  const auto today = julianDay(calendar, present);
  if (!today) return -1;
  for (size_t i = 0; i < days.size(); ++i)
    if (julianDay(calendar, days[i]) == today) return static_cast<int>(i);
  return -1;
}

std::optional<NowLine> nowLine(const std::vector<Date>& days, Date present,
                               const icu::Calendar& calendar, double hourHeight) {
  const int i = todayIndex(days, present, calendar);
  if (i < 0) return std::nullopt;
  const double s = toSeconds(present) - toSeconds(days[static_cast<size_t>(i)]);
  // At 50 per hour, 9:30 lies at 475, and the line's top at 471.5.
  return NowLine{i, hourHeight * s / 3600.0 - 3.5};
}

}  // namespace norl

namespace norl {

Date pickedTime(Date day, int hour, int minute, std::optional<Date> minimum,
                const icu::Calendar& calendar) {
  std::unique_ptr<icu::Calendar> c(calendar.clone());
  UErrorCode status = U_ZERO_ERROR;
  // Starting from the start of the day clears seconds and milliseconds, which the two fields set
  // below would otherwise leave in place.
  c->setTime(toUDate(startOfDay(day, calendar)), status);
  c->set(UCAL_HOUR_OF_DAY, hour);
  c->set(UCAL_MINUTE, minute);
  const UDate out = c->getTime(status);
  const Date picked = U_SUCCESS(status) ? fromUDate(out) : day;
  return minimum && picked < *minimum ? *minimum : picked;
}

Date movedTime(Date time, int days, int minutes, std::optional<Date> minimum,
               const icu::Calendar& calendar) {
  std::unique_ptr<icu::Calendar> c(calendar.clone());
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(time), status);
  // Days go first because they keep the clock time, while minutes are elapsed time. Near a clock
  // change the other order can give another result.
  c->add(UCAL_DATE, days, status);
  c->add(UCAL_MINUTE, minutes, status);
  const UDate out = c->getTime(status);
  const Date moved = U_SUCCESS(status) ? fromUDate(out) : time;
  return minimum && moved < *minimum ? *minimum : moved;
}

}  // namespace norl
