#include "providers/localcal/Occurrences.h"

#include <map>

#include "providers/localcal/EventFields.h"
#include "providers/localcal/Overrides.h"
#include "providers/localcal/ParsedFile.h"
#include "providers/localcal/Recurrence.h"

namespace norl::localcal::vdir {

namespace {

bool overlaps(double start, double end, double from, double to) {
  if (start >= to) return false;
  if (end > from) return true;
  return end == start && start >= from;
}

}  // namespace

// The occurrences of one series overlapping [from, to). False when the budget ran out.
bool expand(icalcomponent* calendar, const Series& s, double from, double to,
            const std::set<std::string>& owners, Budget& budget, std::vector<LocalEvent>& out) {
  const std::optional<Span> master = s.master ? spanOf(calendar, s.master) : std::nullopt;
  if (s.master && !master) return true;
  // Each component is read once: finding a property walks all of them, thousands of exceptions
  // among them.
  std::map<icalcomponent*, LocalEvent> read;
  // Only occurrences a rule produced cost a step: the others are as many as the file's events.
  auto emit = [&](icalcomponent* comp, const Span& span, double start, double original,
                  bool recurring, bool fromRule) {
    if (fromRule && !budget.take()) return false;
    auto known = read.find(comp);
    if (known == read.end()) known = read.emplace(comp, about(comp, owners)).first;
    LocalEvent e = known->second;
    placeAt(e, span, start);
    e.occurrenceDate = dateFromSeconds(original);
    e.hasRecurrenceRules = recurring;
    if (overlaps(toSeconds(*e.startDate), toSeconds(*e.endDate), from, to))
      out.push_back(std::move(e));
    return true;
  };
  const bool recurring = !s.master || isRecurring(s.master);
  if (!recurring) {
    if (isCancelled(s.master)) return true;
    return emit(s.master, *master, master->startEpoch, master->startEpoch, false, false);
  }
  std::map<long long, Change> changed;
  std::map<long long, std::pair<Change, Span>> future;  // by key: the later ones win
  double shiftBack = 0, shiftAhead = 0, longest = master ? reach(*master) : 0;
  // An RDATE period may last longer than the series' own events.
  if (master)
    for (icalproperty* p = icalcomponent_get_first_property(s.master, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(s.master, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
      if (icaltime_is_null_time(rd.period.start)) continue;
      const double start = epochOf(zonedValue(calendar, p, rd.period.start));
      if (const auto end = periodEnd(calendar, p, rd, start))
        longest = std::max(longest, *end - start + 3600);
    }
  for (icalcomponent* o : s.overrides) {
    auto change = changeOf(calendar, o, master ? &*master : nullptr);
    if (!change) continue;
    changed[change->key] = *change;
    if (!change->future || !master) continue;
    auto span = spanOf(calendar, o);
    if (!span) continue;
    // The later occurrences move as far on the clock as this one did.
    const double shift =
        wallSeconds(wallAt(span->startEpoch, master->start)) - wallSeconds(change->wall);
    shiftBack = std::max(shiftBack, shift);
    shiftAhead = std::max(shiftAhead, -shift);
    longest = std::max(longest, reach(*span));
    future[change->key] = {*change, *span};
  }
  for (const auto& [key, change] : changed) {
    if (isCancelled(change.comp)) continue;
    auto span = spanOf(calendar, change.comp);
    if (span && !emit(change.comp, *span, span->startEpoch, change.original, true, false))
      return false;
  }
  if (!s.master || isCancelled(s.master)) return true;
  // Changed occurrences may have moved into the window from anywhere and are all considered
  // above; instances are produced from as early as one may still run into the window.
  const auto starts = originalStarts(calendar, s.master, *master, from - longest - shiftBack,
                                     to + shiftAhead, budget);
  if (!starts) return false;
  for (const auto& c : *starts) {
    const long long key = occurrenceKey(master->allDay, c.epoch, c.wall);
    if (changed.count(key)) continue;  // listed above
    auto later = future.upper_bound(key);
    if (later == future.begin()) {
      Span own = *master;
      if (c.end && !master->allDay) {
        // An RDATE period lasts as long as it says.
        own.nominalDays = 0;
        own.seconds = *c.end - c.epoch;
      }
      if (!emit(s.master, own, c.epoch, c.epoch, true, true)) return false;
      continue;
    }
    const auto& [change, span] = std::prev(later)->second;
    if (isCancelled(change.comp)) continue;
    const double shift =
        wallSeconds(wallAt(span.startEpoch, master->start)) - wallSeconds(change.wall);
    icaltimetype wall = wallFromSeconds(wallSeconds(c.wall) + shift, master->allDay);
    if (!emit(change.comp, span, placeWall(wall, master->start), c.epoch, true, true)) return false;
  }
  return true;
}

}  // namespace norl::localcal::vdir
