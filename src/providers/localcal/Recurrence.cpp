#include "providers/localcal/Recurrence.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <utility>

#include "providers/localcal/ParsedFile.h"
#include "providers/localcal/RuleFilters.h"

namespace norl::localcal::vdir {

namespace {

constexpr int kMostDroppedInARow = 1000;

template <size_t N>
int distinctRulePart(const short (&list)[N]) {
  std::unordered_set<short> seen;
  for (size_t i = 0; i < N && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) seen.insert(list[i]);
  return static_cast<int>(seen.size());
}

template <size_t N>
bool partGiven(const short (&list)[N]) {
  return list[0] != ICAL_RECURRENCE_ARRAY_MAX;
}

template <size_t N, class Test>
bool everyRulePart(const short (&list)[N], Test test) {
  for (size_t i = 0; i < N && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (!test(list[i])) return false;
  return true;
}

// The instances every period of a rule brings at least (a period: the rule's frequency times its
// interval; a week for a daily rule kept to some weekdays), with that period's longest length in
// seconds; none when some period may bring none (days that do not exist in every month, weeks of
// the year, days of the year, months of a daily or weekly rule, finer rules).
std::optional<std::pair<double, double>> leastPerPeriod(const icalrecurrencetype& rule,
                                                        const icaltimetype& start) {
  if (partGiven(rule.by_year_day) || partGiven(rule.by_week_no)) return std::nullopt;
  if (rule.freq < ICAL_DAILY_RECURRENCE || rule.freq > ICAL_YEARLY_RECURRENCE) return std::nullopt;
  const long long interval = std::max<short>(rule.interval, 1);
  // Hours, minutes and seconds multiply the instances of each day.
  double perDay = 1;
  if (partGiven(rule.by_hour)) perDay *= distinctRulePart(rule.by_hour);
  if (partGiven(rule.by_minute)) perDay *= distinctRulePart(rule.by_minute);
  if (partGiven(rule.by_second)) perDay *= distinctRulePart(rule.by_second);
  const auto dayInEveryMonth = [](short v) { return v != 0 && v >= -28 && v <= 28; };
  const auto plainWeekday = [](short v) { return icalrecurrencetype_day_position(v) == 0; };
  double per = 0, length = 0, set = 0;  // set: the instances a period holds before BYSETPOS
  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
      if (partGiven(rule.by_month) || partGiven(rule.by_month_day)) return std::nullopt;
      if (partGiven(rule.by_day)) {
        // Some weekdays of every week; with an interval the kept days may never come round.
        if (interval != 1 || !everyRulePart(rule.by_day, plainWeekday)) return std::nullopt;
        set = distinctRulePart(rule.by_day) * perDay;
        length = 7 * kDay;
      } else {
        set = perDay;
        length = interval * kDay;
      }
      break;
    case ICAL_WEEKLY_RECURRENCE:
      if (partGiven(rule.by_month) || partGiven(rule.by_month_day)) return std::nullopt;
      if (partGiven(rule.by_day) && !everyRulePart(rule.by_day, plainWeekday)) return std::nullopt;
      set = (partGiven(rule.by_day) ? distinctRulePart(rule.by_day) : 1) * perDay;
      length = interval * 7 * kDay;
      break;
    case ICAL_MONTHLY_RECURRENCE:
      if (partGiven(rule.by_month) || (partGiven(rule.by_day) && partGiven(rule.by_month_day)))
        return std::nullopt;
      if (partGiven(rule.by_month_day) && !everyRulePart(rule.by_month_day, dayInEveryMonth))
        return std::nullopt;
      if (partGiven(rule.by_day)) {
        // Each weekday comes four times in every month; its first to fourth (from either end)
        // once.
        if (everyRulePart(rule.by_day, plainWeekday))
          set = 4 * distinctRulePart(rule.by_day) * perDay;
        else if (everyRulePart(rule.by_day, [](short v) {
                   return std::abs(icalrecurrencetype_day_position(v)) <= 4;
                 }))
          set = perDay;
        else
          return std::nullopt;
      } else if (partGiven(rule.by_month_day)) {
        set = perDay;  // days given from both ends may fall on one
      } else {
        if (start.day > 28) return std::nullopt;  // the start's day, not in every month
        set = perDay;
      }
      length = interval * 31 * kDay;
      break;
    default:  // yearly
      if (partGiven(rule.by_day) && partGiven(rule.by_month_day)) return std::nullopt;
      if (partGiven(rule.by_month_day) && !everyRulePart(rule.by_month_day, dayInEveryMonth))
        return std::nullopt;
      if (partGiven(rule.by_day) && !everyRulePart(rule.by_day, [&](short v) {
            const int n = std::abs(icalrecurrencetype_day_position(v));
            return n <= (partGiven(rule.by_month) ? 4 : 52);
          }))
        return std::nullopt;
      if (!partGiven(rule.by_day) && !partGiven(rule.by_month_day) && start.day > 28)
        return std::nullopt;
      set = perDay;
      length = interval * 366 * kDay;
      break;
  }
  per = set;
  if (partGiven(rule.by_set_pos)) {
    // Each position picks one instance when the period surely holds that many.
    if (!everyRulePart(rule.by_set_pos, [&](short v) { return v != 0 && std::abs(v) <= set; }))
      return std::nullopt;
    per = 1;
  }
  if (per < 1) return std::nullopt;
  return std::pair{per, length};
}

// Whether every instance of a counted rule with BY parts starts before the wall time `lead`,
// found from the fewest instances each period brings, so a finished series costs nothing however
// long it ran.
bool countedRuleEndsBefore(const icalrecurrencetype& rule, const icaltimetype& start,
                           const icaltimetype& lead) {
  const auto least = leastPerPeriod(rule, start);
  if (!least) return false;
  const auto [per, length] = *least;
  // The first instance is the start; the period holding it may bring no other, each later one at
  // least `per`. The last instance thus lies within the period after ceil((count - 1) / per)
  // more, with a day to spare for the clock.
  const double periods = std::ceil((rule.count - 1) / per) + 1;
  return wallSeconds(start) + periods * length + kDay < wallSeconds(lead);
}

// Moves a rule's start (a wall time) forward by whole periods to before the wall time `lead`, so
// a long series is not walked from its first instance on every listing. Gives the periods moved
// (0: not moved), or -1 when every instance of a counted rule lies before `lead`.
long long skipAhead(icalrecurrencetype& rule, icaltimetype& start, const icaltimetype& lead) {
  const double elapsed = wallSeconds(lead) - wallSeconds(start);
  if (elapsed <= 0 || (rule.rscale && *rule.rscale)) return 0;
  const long long interval = std::max<short>(rule.interval, 1);
  // A counted rule is moved only where each period holds exactly one instance; others are only
  // found finished.
  if (rule.count > 0 && (rule.freq > ICAL_WEEKLY_RECURRENCE || hasByParts(rule)))
    return countedRuleEndsBefore(rule, start, lead) ? -1 : 0;
  double unit = 0;  // the longest a period can last
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
      unit = 1;
      break;
    case ICAL_MINUTELY_RECURRENCE:
      unit = 60;
      break;
    case ICAL_HOURLY_RECURRENCE:
      unit = 3600;
      break;
    case ICAL_DAILY_RECURRENCE:
      unit = kDay;
      break;
    case ICAL_WEEKLY_RECURRENCE:
      unit = 7 * kDay;
      break;
    case ICAL_MONTHLY_RECURRENCE:
      unit = 31 * kDay;
      break;
    case ICAL_YEARLY_RECURRENCE:
      unit = 366 * kDay;
      break;
    default:
      return 0;
  }
  // One period fewer than fit, so the first period produced ends before `lead`.
  long long periods = static_cast<long long>(std::floor(elapsed / (unit * interval))) - 1;
  if (periods <= 0) return 0;
  if (rule.count > 0) {
    if (periods >= rule.count) return -1;
    rule.count -= static_cast<int>(periods);
  }
  const long long units = periods * interval;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
    case ICAL_MINUTELY_RECURRENCE:
    case ICAL_HOURLY_RECURRENCE: {
      const long long seconds = units * static_cast<long long>(unit);
      icaltime_adjust(&start, static_cast<int>(seconds / 86400), 0, 0,
                      static_cast<int>(seconds % 86400));
      return periods;
    }
    case ICAL_DAILY_RECURRENCE:
    case ICAL_WEEKLY_RECURRENCE:
      icaltime_adjust(&start, static_cast<int>(units * (unit / kDay)), 0, 0, 0);
      return periods;
    default: {
      // Months and years: the start's day must exist there (31 March, 29 February), else an
      // earlier period is taken.
      const long long perPeriod = rule.freq == ICAL_MONTHLY_RECURRENCE ? interval : interval * 12;
      for (long long p = periods; p > 0 && p > periods - 12; --p) {
        const long long months = start.month - 1 + p * perPeriod;
        const int year = static_cast<int>(start.year + months / 12);
        const int month = static_cast<int>(months % 12) + 1;
        if (start.day > icaltime_days_in_month(month, year)) continue;
        start.year = year;
        start.month = month;
        return p;
      }
      return 0;
    }
  }
}

// The instances of one RRULE that start in [lead, to). False when the budget ran out.
bool ruleInstances(icalrecurrencetype rule, const Span& span, double lead, double to,
                   Budget& budget, std::vector<Candidate>& out) {
  if (sparseFineRule(rule)) return false;
  // libical counts in wall time: given a zoned start it misplaces instances after a clock change.
  // Each instance is placed on the series' clock afterwards.
  icaltimetype start = span.start.time;
  start.zone = nullptr;
  // UNTIL is checked here against placed instances, since libical would compare it with wall
  // times.
  std::optional<double> until;
  bool untilExclusive = false;
  if (!icaltime_is_null_time(rule.until)) {
    icaltimetype u = rule.until;
    if (icaltime_is_date(u)) {
      // The whole day counts: up to the next day's start.
      icaltime_adjust(&u, 1, 0, 0, 0);
      u.is_date = 0;
      u.hour = u.minute = u.second = 0;
      untilExclusive = true;
    }
    if (icaltime_is_utc(u))
      until = wallSeconds(u);
    else if (span.allDay)
      until = localToEpoch(u.year, u.month, u.day, u.hour, u.minute, u.second);
    else
      until = placeWall(u, span.start);
    rule.until = icaltime_null_time();
  }
  // Compared on the wall clock, with an hour to spare for a time the clock skips (read an hour
  // later); UTC has none.
  const bool utc = icaltime_is_utc(span.start.time);
  if (skipAhead(rule, start, wallAt(lead - (utc ? 0 : 3600), span.start)) < 0) return true;
  // libical's COUNT would also spend the instances outside the rule's parts dropped below, so the
  // count is kept here over the instances that stand. The first instance is the series' start,
  // which counts whatever the rule says of it.
  const int count = rule.count;
  rule.count = 0;
  int counted = 0, dropped = 0;
  icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
  if (!it) return true;
  bool ok = true;
  for (bool first = true;; first = false) {
    if (!budget.take()) {
      ok = false;
      break;
    }
    const icaltimetype t = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(t)) break;
    if (!allowedByRule(rule, t) && !(first && sameWall(t, start))) {
      // A counted rule whose instances stop standing has no more: libical never ends it now.
      if (count > 0 && ++dropped > kMostDroppedInARow) break;
      continue;
    }
    dropped = 0;
    if (count > 0 && ++counted > count) break;
    const double e = placeWall(t, span.start);
    if (until && (untilExclusive ? e >= *until : e > *until)) break;
    if (e >= to) break;
    if (e >= lead) out.push_back({e, t});
  }
  icalrecur_iterator_free(it);
  return ok;
}

}  // namespace

// A rule as written: with both COUNT and UNTIL when it has both, so the earlier of them ends it.
icalrecurrencetype ruleOf(icalproperty* rrule) {
  icalrecurrencetype rule = icalproperty_get_rrule(rrule);
  for (icalparameter* param = icalproperty_get_first_parameter(rrule, ICAL_X_PARAMETER); param;
       param = icalproperty_get_next_parameter(rrule, ICAL_X_PARAMETER)) {
    const char* name = icalparameter_get_xname(param);
    const char* value = icalparameter_get_xvalue(param);
    if (!name || !value || std::string_view(name) != kUntilParameter || rule.count <= 0) continue;
    const icaltimetype until = icaltime_from_string(value);
    if (!icaltime_is_null_time(until)) rule.until = until;
  }
  return rule;
}

// The end an RDATE period gives its instance (an end time, or a length); none for a plain date.
std::optional<double> periodEnd(icalcomponent* calendar, icalproperty* rdate,
                                const icaldatetimeperiodtype& rd, double start) {
  if (!icaltime_is_null_time(rd.time) || icaltime_is_null_time(rd.period.start))
    return std::nullopt;
  if (!icaltime_is_null_time(rd.period.end))
    return std::max(start, epochOf(zonedValue(calendar, rdate, rd.period.end)));
  if (!icaldurationtype_is_null_duration(rd.period.duration) && !rd.period.duration.is_neg)
    return start + icaldurationtype_as_int(rd.period.duration);
  return std::nullopt;
}

// Every original start of a master event in [lead, to): DTSTART, each RRULE's instances and each
// RDATE, less the EXDATEs, once each, in order. None when the budget ran out.
std::optional<std::vector<Candidate>> originalStarts(icalcomponent* calendar, icalcomponent* master,
                                                     const Span& span, double lead, double to,
                                                     Budget& budget) {
  std::vector<Candidate> out;
  auto consider = [&](double e, const icaltimetype& wall, std::optional<double> end = {}) {
    if (e >= lead && e < to) out.push_back({e, wall, end});
  };
  icaltimetype first = span.start.time;
  first.zone = nullptr;
  consider(span.startEpoch, first);
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY))
    if (!ruleInstances(ruleOf(p), span, lead, to, budget, out)) return std::nullopt;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    if (!budget.take()) return std::nullopt;
    const icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
    const icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
    if (icaltime_is_null_time(t)) continue;
    const double e = epochOf(zonedValue(calendar, p, t));
    consider(e, wallAt(e, span.start), periodEnd(calendar, p, rd, e));
  }
  std::unordered_set<long long> excludedTimes, excludedDays;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    if (!budget.take()) return std::nullopt;
    const icaltimetype t = icalproperty_get_exdate(p);
    if (icaltime_is_null_time(t)) continue;
    if (icaltime_is_date(t))
      excludedDays.insert(dayKey(t));
    else
      excludedTimes.insert(std::llround(epochOf(zonedValue(calendar, p, t))));
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.epoch < b.epoch; });
  std::vector<Candidate> kept;
  for (const auto& c : out) {
    if (!budget.take()) return std::nullopt;
    const long long at = std::llround(c.epoch);
    if (excludedTimes.count(at) || excludedDays.count(dayKey(c.wall))) continue;
    if (!kept.empty() && std::llround(kept.back().epoch) == at) continue;
    kept.push_back(c);
  }
  return kept;
}

}  // namespace norl::localcal::vdir
