#include "providers/localcal/Recurrence.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "providers/localcal/RuleFilters.h"

namespace norl::localcal::vdir {

namespace {

constexpr int kMostDroppedInARow = 1000;

// Moves a rule's start (a wall time) forward by whole periods to before the wall time `lead`, so
// a long series is not walked from its first instance on every listing. Gives the periods moved
// (0: not moved), or -1 when every instance of a counted rule lies before `lead`.
long long skipAhead(icalrecurrencetype& rule, icaltimetype& start, const icaltimetype& lead) {
  const double elapsed = wallSeconds(lead) - wallSeconds(start);
  if (elapsed <= 0 || (rule.rscale && *rule.rscale)) return 0;
  const long long interval = std::max<short>(rule.interval, 1);
  // A counted rule is moved only where each period holds exactly one instance.
  if (rule.count > 0 && (rule.freq > ICAL_WEEKLY_RECURRENCE || hasByParts(rule))) return 0;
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

// Every original start of a master event in [lead, to): DTSTART, each RRULE's instances and each
// RDATE, less the EXDATEs, once each, in order. None when the budget ran out.
std::optional<std::vector<Candidate>> originalStarts(icalcomponent* calendar, icalcomponent* master,
                                                     const Span& span, double lead, double to,
                                                     Budget& budget) {
  std::vector<Candidate> out;
  auto consider = [&](double e, const icaltimetype& wall) {
    if (e >= lead && e < to) out.push_back({e, wall});
  };
  icaltimetype first = span.start.time;
  first.zone = nullptr;
  consider(span.startEpoch, first);
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY))
    if (!ruleInstances(icalproperty_get_rrule(p), span, lead, to, budget, out)) return std::nullopt;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    if (!budget.take()) return std::nullopt;
    const icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
    const icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
    if (icaltime_is_null_time(t)) continue;
    const double e = epochOf(zonedValue(calendar, p, t));
    consider(e, wallAt(e, span.start));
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
