#include "providers/localcal/Overrides.h"

#include <cmath>
#include <map>

#include "providers/localcal/EventFields.h"

namespace norl::localcal::vdir {

std::optional<double> recurrenceIdOf(icalcomponent* calendar, icalcomponent* event) {
  auto rid = propertyTime(calendar, event, ICAL_RECURRENCEID_PROPERTY);
  if (!rid) return std::nullopt;
  return epochOf(*rid);
}

bool isCancelled(icalcomponent* event) {
  return icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED;
}

// Which instance of a series an original start names: its instant, or for an all-day series its
// date, since servers in other zones write those as midnight there or in UTC.
long long occurrenceKey(bool allDay, double epoch, const icaltimetype& wall) {
  return allDay ? dayKey(wall) : std::llround(epoch);
}

// The changed occurrence of a series that names this original start, if any.
std::optional<Change> changeOf(icalcomponent* calendar, icalcomponent* event, const Span* master) {
  icalproperty* prop = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
  if (!prop) return std::nullopt;
  auto rid = propertyTime(calendar, event, ICAL_RECURRENCEID_PROPERTY);
  if (!rid) return std::nullopt;
  Change c;
  c.comp = event;
  c.original = epochOf(*rid);
  if (master && master->allDay) {
    // The date as written, whatever zone it was written in; a time of day names the nearest
    // midnight (23:00 UTC is the next day's midnight in Berlin).
    c.wall = rid->time;
    c.wall.zone = nullptr;
    if (!icaltime_is_date(c.wall)) icaltime_adjust(&c.wall, 0, 12, 0, 0);
    c.wall.is_date = 1;
    c.wall.hour = c.wall.minute = c.wall.second = 0;
    c.original = localToEpoch(c.wall.year, c.wall.month, c.wall.day, 0, 0, 0);
  } else {
    c.wall = master ? wallAt(c.original, master->start) : rid->time;
  }
  c.key = occurrenceKey(master && master->allDay, c.original, c.wall);
  if (icalparameter* range = icalproperty_get_first_parameter(prop, ICAL_RANGE_PARAMETER))
    c.future = icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
  return c;
}

void keepLatestChanges(icalcomponent* calendar, icalcomponent* master,
                       std::vector<icalcomponent*>& overrides,
                       std::vector<icalcomponent*>& superseded) {
  if (overrides.size() < 2) return;
  const std::optional<Span> span = master ? spanOf(calendar, master) : std::nullopt;
  std::map<long long, size_t> byKey;  // instance key -> index in kept
  std::vector<icalcomponent*> kept;
  for (icalcomponent* o : overrides) {
    const auto change = changeOf(calendar, o, span ? &*span : nullptr);
    if (!change) {
      kept.push_back(o);
      continue;
    }
    const auto [at, fresh] = byKey.try_emplace(change->key, kept.size());
    if (fresh) {
      kept.push_back(o);
    } else if (sequenceOf(o) >= sequenceOf(kept[at->second])) {
      superseded.push_back(kept[at->second]);
      kept[at->second] = o;
    } else {
      superseded.push_back(o);
    }
  }
  overrides = std::move(kept);
}

// Whether a changed occurrence of the series with this master stands for the instance that
// originally starts at `original`.
bool replaces(icalcomponent* calendar, icalcomponent* change, icalcomponent* master,
              double original) {
  const std::optional<Span> span = master ? spanOf(calendar, master) : std::nullopt;
  auto c = changeOf(calendar, change, span ? &*span : nullptr);
  if (!c) return false;
  if (span && span->allDay)
    return c->key == dayKey(wallAt(original, ZonedTime{icaltime_null_date(), nullptr}));
  return std::fabs(c->original - original) < 0.5;
}

}  // namespace norl::localcal::vdir
