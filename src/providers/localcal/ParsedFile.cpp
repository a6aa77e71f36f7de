#include "providers/localcal/ParsedFile.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/util/Text.h"

#include "providers/localcal/AsciiLocale.h"

#include "providers/localcal/EventFields.h"
#include "providers/localcal/Overrides.h"
#include "providers/localcal/ZonePlausibility.h"

namespace norl::localcal::vdir {

// A file's text parsed into its series; none when it does not parse, or when `refusedZone` is
// set: a zone whose clock changes more often than any real one.
namespace {

bool startsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         text::asciiLower(s.substr(0, prefix.size())) == text::asciiLower(prefix);
}

// The text folded lines unfolded, in ASCII lower case: what a name or a rule part is looked for in,
// however another program wrote or folded it ("COU" / " NT=6").
std::string flatLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
        (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 2;
    } else if (c == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      ++i;
    } else {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Whether a DURATION value holds a number libical's fields cannot hold: libical wraps it around
// ("PT99999999999S" becomes some 44 years).
bool overflowingDuration(std::string_view value) {
  size_t digits = 0;
  uint64_t number = 0;
  for (const char c : value) {
    if (c >= '0' && c <= '9') {
      if (++digits > 10) return true;
      number = number * 10 + static_cast<uint64_t>(c - '0');
      if (number > static_cast<uint64_t>(INT32_MAX)) return true;
    } else {
      digits = 0;
      number = 0;
    }
  }
  return false;
}

// The text as libical is given it, when it must differ from the file's; none when the file's
// text will do. Past a byte-order mark; a rule with both COUNT and UNTIL, which libical refuses
// and drops (leaving one event where other readers see the series up to the earlier bound), with
// its UNTIL in a parameter libical keeps (see ruleOf); a DURATION past what libical can hold as
// one longer than any reader takes, so it reads as no length rather than a wrapped one.
std::optional<std::string> readableText(std::string_view text) {
  const bool marked = text.starts_with(kByteOrderMark);
  if (marked) text.remove_prefix(kByteOrderMark.size());
  const std::string flat = flatLower(text);
  const bool bothBounds =
      flat.find("count=") != std::string::npos && flat.find("until=") != std::string::npos;
  if (!bothBounds && flat.find("duration") == std::string::npos) {
    if (marked) return std::string(text);
    return std::nullopt;
  }
  std::string out;
  bool changed = marked;
  for (size_t at = 0; at < text.size();) {
    // One logical line, unfolded.
    size_t end = at;
    std::string line;
    for (bool first = true;; first = false) {
      const size_t nl = text.find('\n', end);
      const size_t stop = nl == std::string::npos ? text.size() : nl;
      std::string_view piece(text.data() + end, stop - end);
      if (!first) piece.remove_prefix(1);  // the fold's blank
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      line += piece;
      end = nl == std::string::npos ? text.size() : nl + 1;
      if (end >= text.size() || (text[end] != ' ' && text[end] != '\t')) break;
    }
    const std::string_view raw(text.data() + at, end - at);
    at = end;
    const size_t colon = line.find(':');
    const size_t nameEnd = std::min(line.find_first_of(";:"), line.size());
    const std::string name = text::asciiLower(text::trimAscii(line.substr(0, nameEnd)));
    if (colon == std::string::npos || (name != "rrule" && name != "duration")) {
      out += raw;
      continue;
    }
    if (name == "duration") {
      if (!overflowingDuration(std::string_view(line).substr(colon + 1))) {
        out += raw;
        continue;
      }
      changed = true;
      out += line.substr(0, colon) + ":P" + std::to_string(kLongestDurationDays + 1) + "D\r\n";
      continue;
    }
    std::string rule, until;
    bool counted = false;
    size_t from = colon + 1;
    while (from <= line.size()) {
      const size_t semi = std::min(line.find(';', from), line.size());
      const std::string_view part(line.data() + from, semi - from);
      if (startsNoCase(part, "UNTIL=")) {
        until = std::string(part.substr(6));
      } else {
        if (startsNoCase(part, "COUNT=")) counted = true;
        if (!rule.empty()) rule += ';';
        rule += part;
      }
      from = semi + 1;
    }
    if (!counted || until.empty()) {
      out += raw;
      continue;
    }
    changed = true;
    out += line.substr(0, colon) + ";" + kUntilParameter + "=" + until + ":" + rule + "\r\n";
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

std::shared_ptr<ParsedFile> parseText(std::string text, bool& refusedZone, KeepText keep) {
  const AsciiLocale plain;
  refusedZone = false;
  const std::optional<std::string> readable = readableText(text);
  icalcomponent* root = icalparser_parse_string(readable ? readable->c_str() : text.c_str());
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
