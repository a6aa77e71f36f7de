#include "providers/localcal/RuleFilters.h"

#include <cstddef>

namespace norl::localcal::vdir {

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long daysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 1 for Sunday to 7 for Saturday, as libical numbers weekdays.
int weekdayOf(long long days) {
  return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}

// The first day of week 1 of a year, weeks starting on `weekStart`: the week with 4 January.
long long weekOneStart(long long year, int weekStart) {
  const long long jan4 = daysFromCivil(year, 1, 4);
  return jan4 - (weekdayOf(jan4) - weekStart + 7) % 7;
}

template <size_t N, class Test>
bool anyOf(const short (&list)[N], Test test) {
  if (list[0] == ICAL_RECURRENCE_ARRAY_MAX) return true;  // no such part: anything goes
  for (size_t i = 0; i < N && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (test(list[i])) return true;
  return false;
}

template <size_t N>
bool given(const short (&list)[N]) {
  return list[0] != ICAL_RECURRENCE_ARRAY_MAX;
}

// The n-th of `count` (negative: counted from the end).
bool isNth(int n, int position, int count) {
  return n > 0 ? position == n : position == count + n + 1;
}

}  // namespace

// Whether a wall time satisfies every BY part of a rule. libical gives instances outside them
// for some rules (a Tuesday for BYWEEKNO=1;BYDAY=MO,TH from a Monday at the year end).
bool allowedByRule(const icalrecurrencetype& rule, const icaltimetype& t) {
  if (rule.rscale && *rule.rscale) return true;  // another calendar's months and years
  const long long days = daysFromCivil(t.year, t.month, t.day);
  const int weekday = weekdayOf(days);
  const int dayOfYear = static_cast<int>(days - daysFromCivil(t.year, 1, 1)) + 1;
  const int monthDays = icaltime_days_in_month(t.month, t.year);
  const int yearDays = icaltime_days_in_year(t.year);
  if (!anyOf(rule.by_month, [&](short v) { return icalrecurrencetype_month_month(v) == t.month; }))
    return false;
  if (!anyOf(rule.by_month_day, [&](short v) { return isNth(v, t.day, monthDays); })) return false;
  if (!anyOf(rule.by_year_day, [&](short v) { return isNth(v, dayOfYear, yearDays); }))
    return false;
  if (!anyOf(rule.by_day,
             [&](short v) { return icalrecurrencetype_day_day_of_week(v) == weekday; }))
    return false;
  if (given(rule.by_week_no)) {
    const int weekStart =
        rule.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : rule.week_start;
    long long year = t.year;
    if (days < weekOneStart(year, weekStart))
      --year;
    else if (days >= weekOneStart(year + 1, weekStart))
      ++year;
    const long long first = weekOneStart(year, weekStart);
    const int week = static_cast<int>((days - first) / 7) + 1;
    const int weeks = static_cast<int>((weekOneStart(year + 1, weekStart) - first) / 7);
    if (!anyOf(rule.by_week_no, [&](short v) { return isNth(v, week, weeks); })) return false;
  }
  if (!t.is_date) {
    if (!anyOf(rule.by_hour, [&](short v) { return v == t.hour; })) return false;
    if (!anyOf(rule.by_minute, [&](short v) { return v == t.minute; })) return false;
    if (!anyOf(rule.by_second, [&](short v) { return v == t.second; })) return false;
  }
  return true;
}

bool hasByParts(const icalrecurrencetype& r) {
  return given(r.by_second) || given(r.by_minute) || given(r.by_hour) || given(r.by_day) ||
         given(r.by_month_day) || given(r.by_year_day) || given(r.by_week_no) ||
         given(r.by_month) || given(r.by_set_pos);
}

// A rule that steps by seconds, minutes or hours but keeps only some days or months has libical
// step through every second, minute or hour in between inside one call: for a rule that never
// matches, hours of work no budget can interrupt.
bool sparseFineRule(const icalrecurrencetype& r) {
  if (r.freq > ICAL_HOURLY_RECURRENCE) return false;
  if (given(r.by_month) || given(r.by_month_day) || given(r.by_year_day) || given(r.by_week_no))
    return true;
  return r.freq == ICAL_SECONDLY_RECURRENCE && given(r.by_day);
}

}  // namespace norl::localcal::vdir
