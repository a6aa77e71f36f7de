/*
 * Sets a clone of the calendar to the date and reads its day number, leaving the caller's calendar
 * untouched.
 */
#include "core/util/LocalDay.h"

#include <memory>

namespace norl {

std::optional<int32_t> julianDay(const icu::Calendar& calendar, Date date) {
  std::unique_ptr<icu::Calendar> cal(calendar.clone());
  if (!cal) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toSeconds(date) * 1000.0, status);
  const int32_t day = cal->get(UCAL_JULIAN_DAY, status);
  // ICU calls skip their work once status has failed, so one check covers both.
  if (U_FAILURE(status)) return std::nullopt;
  return day;
}

}  // namespace norl
