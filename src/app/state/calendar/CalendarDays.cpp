/*
 * Builds a new ICU calendar in the default locale and zone for each call, sets it to the given
 * moment and reads or moves its fields, so the calls share no state. When ICU fails, the functions
 * that return a date give back their input.
 */
#include "app/state/calendar/CalendarDays.h"

#include <unicode/calendar.h>

#include <memory>

#include "core/util/LocalDay.h"

namespace norl {

namespace {

// Null when ICU fails, which each caller turns into its own fallback. The two options decide what
// 0:00 means on a clock-change day: a skipped midnight becomes the next valid time, and one that
// occurs twice becomes the first.
std::unique_ptr<icu::Calendar> calendarAt(Date date) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return nullptr;
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar->setTime(toSeconds(date) * 1000.0, status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

}  // namespace

Date startOfDay(Date date) {
  auto calendar = calendarAt(date);
  if (!calendar) return date;
  calendar->set(UCAL_HOUR_OF_DAY, 0);
  calendar->set(UCAL_MINUTE, 0);
  calendar->set(UCAL_SECOND, 0);
  calendar->set(UCAL_MILLISECOND, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate start = calendar->getTime(status);
  return U_SUCCESS(status) ? dateFromSeconds(start / 1000.0) : date;
}

Date addDays(Date date, int days) {
  auto calendar = calendarAt(date);
  if (!calendar) return date;
  UErrorCode status = U_ZERO_ERROR;
  calendar->add(UCAL_DATE, days, status);
  const UDate moved = calendar->getTime(status);
  return U_SUCCESS(status) ? dateFromSeconds(moved / 1000.0) : date;
}

bool sameCalendarDay(Date a, Date b) {
  auto calendar = calendarAt(a);
  if (!calendar) return false;
  const auto dayA = julianDay(*calendar, a);
  // Two optionals are compared, so a missing day for b gives false.
  return dayA && dayA == julianDay(*calendar, b);
}

std::optional<int> hourOfDay(Date date) {
  auto calendar = calendarAt(date);
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const int hour = calendar->get(UCAL_HOUR_OF_DAY, status);
  if (U_FAILURE(status)) return std::nullopt;
  return hour;
}

}  // namespace norl
