/*
 * Finds free stretches by walking the range one calendar day at a time and sweeping a cursor over
 * the sorted busy events inside that day's working hours. ICU does the day and hour steps on a
 * private copy of the calendar, so time zone and clock changes are respected. The walk ends at the
 * range's end, at the slot limit, or when the calendar fails.
 */
#include "core/workspace/FreeTime.h"

#include <unicode/calendar.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/workspace/WorkspaceError.h"

namespace norl {

namespace {

double millis(Date d) {
  return toSeconds(d) * 1000.0;
}
Date fromMillis(UDate ms) {
  return dateFromSeconds(ms / 1000.0);
}

// The wall-clock hour `hour` (0 ... 24) of the day that contains `day`, in the calendar's zone.
// An hour that a clock change skips resolves to the first instant after the change.
std::optional<Date> atHour(icu::Calendar& cal, Date day, int32_t hour) {
  UErrorCode status = U_ZERO_ERROR;
  // Setting the time first picks the day; the fields set after it replace only the time of day,
  // and getTime works out the result.
  cal.setTime(millis(day), status);
  cal.set(UCAL_HOUR_OF_DAY, hour);  // lenient: 24 is the next midnight
  cal.set(UCAL_MINUTE, 0);
  cal.set(UCAL_SECOND, 0);
  cal.set(UCAL_MILLISECOND, 0);
  const UDate out = cal.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return fromMillis(out);
}

std::optional<Date> nextDay(icu::Calendar& cal, Date day) {
  UErrorCode status = U_ZERO_ERROR;
  cal.setTime(millis(day), status);
  // A calendar day is added rather than 24 hours, since a day with a clock change may last 23 or
  // 25. Going through atHour then lands on that day's start again.
  cal.add(UCAL_DATE, 1, status);
  const UDate out = cal.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return atHour(cal, fromMillis(out), 0);
}

}  // namespace

std::vector<FreeSlot> FreeTime::slots(const std::vector<Event>& events, Date from, Date to,
                                      int64_t minutes, int64_t dayStartHour, int64_t dayEndHour,
                                      const icu::Calendar& calendar, size_t limit) {
  if (toSeconds(to) - toSeconds(from) > maxRangeSeconds)
    throw WorkspaceError::invalid("the range is longer than 366 days");
  limit = std::min(limit, maxSlots);
  // Clamped before any arithmetic, so no length can overflow.
  const auto longest = static_cast<int64_t>(maxRangeSeconds / 60);
  const double minLength = static_cast<double>(std::clamp<int64_t>(minutes, 1, longest)) * 60.0;
  const auto startHour = static_cast<int32_t>(std::clamp<int64_t>(dayStartHour, 0, 24));
  const auto endHour = static_cast<int32_t>(std::clamp<int64_t>(dayEndHour, 0, 24));

  // Points into the caller's events, which are not copied and must stay unchanged during the
  // search.
  std::vector<const Event*> busy;
  for (const auto& e : events)
    if (!e.isAllDay && e.myResponse != InviteResponse::declined) busy.push_back(&e);
  std::stable_sort(busy.begin(), busy.end(),
                   [](const Event* a, const Event* b) { return a->start < b->start; });

  std::vector<FreeSlot> out;
  // Needed up front, because the loop checks the limit only after adding a slot.
  if (limit == 0) return out;
  // The caller's calendar is const, and atHour and nextDay change the one they work on.
  std::unique_ptr<icu::Calendar> cal(calendar.clone());
  if (!cal) return out;
  cal->setLenient(true);

  // This may lie before from; the window below is clipped to the range.
  std::optional<Date> day = atHour(*cal, from, 0);
  while (day && *day < to) {
    UErrorCode status = U_ZERO_ERROR;
    const bool weekend = cal->isWeekend(millis(*day), status);
    const auto dayStart = atHour(*cal, *day, startHour);
    const auto dayEnd = atHour(*cal, *day, endHour);
    if (U_SUCCESS(status) && !weekend && dayStart && dayEnd) {
      const Date windowStart = std::max(from, *dayStart);
      const Date windowEnd = std::min(to, *dayEnd);
      Date cursor = windowStart;
      auto add = [&](Date start, Date end) {
        if (toSeconds(end) - toSeconds(start) >= minLength) out.push_back({start, end});
      };
      for (const Event* e : busy) {
        if (e->start >= windowEnd) break;  // sorted by start: nothing later overlaps
        if (e->end <= windowStart) continue;
        // With a window of 9 to 17, events at 10-12 and 11-11:30 and a 60 minute minimum, this
        // adds 9-10. The second event gives 12 to 11, a negative length that add drops.
        add(cursor, e->start);
        if (out.size() >= limit) return out;
        // Taking the later end keeps an event nested in a longer one from moving the cursor back.
        cursor = std::max(cursor, e->end);
      }
      // The rest of the day after the last event; dropped when that event runs past the window or
      // the window is empty.
      add(cursor, windowEnd);
      if (out.size() >= limit) return out;
    }
    const auto next = nextDay(*cal, *day);
    if (!next || *next <= *day) break;  // a calendar that cannot move on ends the search
    day = next;
  }
  return out;
}

}  // namespace norl
