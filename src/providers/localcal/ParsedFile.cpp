#include "providers/localcal/ParsedFile.h"

#include <map>

#include "providers/localcal/EventFields.h"
#include "providers/localcal/Overrides.h"
#include "providers/localcal/ZonePlausibility.h"

namespace norl::localcal::vdir {

// A file's text parsed into its series; none when it does not parse, or when `refusedZone` is
// set: a zone whose clock changes more often than any real one.
std::shared_ptr<ParsedFile> parseText(std::string text, bool& refusedZone, KeepText keep) {
  refusedZone = false;
  icalcomponent* root = icalparser_parse_string(text.c_str());
  auto parsed = std::make_shared<ParsedFile>();
  if (keep == KeepText::yes)
    parsed->text = std::move(text);
  else
    std::string().swap(text);
  if (!root) return nullptr;
  if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
    parsed->calendar.reset(root);
  } else if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
    // Several top-level components: keep the first calendar.
    icalcomponent* cal = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
    if (!cal) {
      icalcomponent_free(root);
      return nullptr;
    }
    icalcomponent_remove_component(root, cal);
    icalcomponent_free(root);
    parsed->calendar.reset(cal);
  } else {
    icalcomponent_free(root);
    return nullptr;
  }
  icalcomponent* cal = parsed->calendar.get();
  if (!plausibleZones(cal)) {
    refusedZone = true;
    return nullptr;
  }
  std::map<std::string, size_t> byUid;
  // Older versions of an event the file also holds: the higher SEQUENCE is the event (the first
  // of equal masters).
  std::vector<icalcomponent*> superseded;
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    parsed->events.push_back(ev);
    const char* uidText = icalcomponent_get_uid(ev);
    const std::string uid = uidText ? uidText : "";
    if (uid.empty()) continue;
    auto [it, fresh] = byUid.try_emplace(uid, parsed->series.size());
    if (fresh) parsed->series.push_back(Series{uid, nullptr, {}});
    Series& series = parsed->series[it->second];
    if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
      series.overrides.push_back(ev);
    } else if (!series.master) {
      series.master = ev;
    } else if (sequenceOf(ev) > sequenceOf(series.master)) {
      superseded.push_back(series.master);
      series.master = ev;
    } else {
      superseded.push_back(ev);
    }
  }
  for (Series& series : parsed->series)
    keepLatestChanges(cal, series.master, series.overrides, superseded);
  // Out of the calendar, so nothing reads them as events; a write keeps their lines.
  for (icalcomponent* old : superseded) {
    icalcomponent_remove_component(cal, old);
    parsed->superseded.emplace_back(old);
  }
  return parsed;
}

}  // namespace norl::localcal::vdir
