/*
 * Writes an edited calendar by copying the bytes that were read and replacing only the lines of
 * what changed. FileEdit::of() splits the text into lines and blocks, pairs the event blocks with
 * libical's events and takes snapshots of the calendar's events. Edits then happen on the libical
 * calendar, with copies announced through derive() and removals made through drop(). text() and
 * textAlone() compare events with the snapshots to build the output, so of() has to run before the
 * first edit.
 */
#include "providers/localcal/FileEdit.h"

#include <algorithm>
#include <cstdlib>

#include "core/util/Text.h"

namespace norl::localcal::vdir {

namespace {

// Names and component kinds are read in any letter case, compared in ASCII whatever the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Properties an event holds once: a write of one replaces every line of its name, the empty ones
// libical did not keep included (Google writes "DESCRIPTION:" and "LOCATION:" on every event
// without them).
bool isSingleValued(const std::string& name) {
  static const std::set<std::string, std::less<>> names = {
      "CLASS",         "CREATED",  "DESCRIPTION", "DTSTART",  "GEO",
      "LAST-MODIFIED", "LOCATION", "ORGANIZER",   "PRIORITY", "DTSTAMP",
      "SEQUENCE",      "STATUS",   "SUMMARY",     "TRANSP",   "URL",
      "RECURRENCE-ID", "DTEND",    "DURATION",    "UID"};
  return names.count(name) > 0;
}

bool isLibicalOwn(std::string_view name) {
  return name.rfind("X-LIC-", 0) == 0;
}

// Takes over a string from libical's "_r" calls, which the caller must free; null becomes an empty
// string.
std::string taken(char* s) {
  std::string out = s ? s : "";
  free(s);
  return out;
}

// Maps each upper-case property name to its whole lines as libical writes them, in component
// order. Parameters are part of the line, so a changed TZID counts as a change even when the value
// stays the same.
FileEdit::Snapshot snapshotOf(icalcomponent* component) {
  FileEdit::Snapshot out;
  for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY))
    out[upper(taken(icalproperty_get_property_name_r(p)))].push_back(
        taken(icalproperty_as_ical_string_r(p)));
  return out;
}

// libical writes "\r\n"; a file read with other line endings keeps its own.
std::string withEnding(std::string text, const std::string& ending) {
  if (ending == "\r\n") return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a full "\r\n" pair is exchanged; a lone "\r" or "\n" passes through unchanged.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ending;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Text values as written ("\," "\;" "\\" "\n") against libical's read value.
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char next = s[++i];
      out += next == 'n' || next == 'N' ? '\n' : next;
    } else {
      out += s[i];
    }
  }
  return out;
}

void stripLibicalOwn(icalcomponent* component) {
  // The properties are collected first and removed afterwards, because libical keeps its iteration
  // position inside the component and removing during the walk would disturb it.
  std::vector<icalproperty*> own;
  for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY))
    if (isLibicalOwn(upper(taken(icalproperty_get_property_name_r(p))))) own.push_back(p);
  for (icalproperty* p : own) {
    icalcomponent_remove_property(component, p);
    icalproperty_free(p);
  }
  for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
    stripLibicalOwn(c);
}

std::string tzidOf(icalcomponent* zone) {
  icalproperty* p = icalcomponent_get_first_property(zone, ICAL_TZID_PROPERTY);
  const char* id = p ? icalproperty_get_tzid(p) : nullptr;
  return id ? id : "";
}

}  // namespace

// Gives nothing when the blocks found in the text cannot be matched one to one with libical's
// events, since an edit could then land on the wrong lines.
std::optional<FileEdit> FileEdit::of(const ParsedFile& parsed) {
  FileEdit edit;
  const std::string& text = parsed.text;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view physical(text.data() + at, end - at);
    at = end;
    std::string_view content = physical;
    if (edit.lines_.empty() && content.starts_with(kByteOrderMark))
      content.remove_prefix(kByteOrderMark.size());  // kept in the line's bytes
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    // A line that begins with a space or tab continues the one before. raw keeps the fold exactly
    // as read, while value gets the text without the line break and the one fold character.
    if (!edit.lines_.empty() && !content.empty() && (content[0] == ' ' || content[0] == '\t')) {
      Line& line = edit.lines_.back();
      line.raw += physical;
      line.value += content.substr(1);
      continue;
    }
    Line line;
    line.raw = std::string(physical);
    // "DTSTART;TZID=Europe/Berlin:20240101T090000" gets the name "DTSTART": parameters end the
    // name just as the colon does.
    const size_t nameEnd = std::min(content.find_first_of(";:"), content.size());
    line.name = upper(content.substr(0, nameEnd));
    const size_t colon = content.find(':');
    if (colon != std::string_view::npos) line.value = std::string(content.substr(colon + 1));
    edit.lines_.push_back(std::move(line));
  }
  // Runs after unfolding, when the values are complete. Only BEGIN, END and UID values are read
  // later, so the others are swapped with an empty string, which also releases their memory.
  for (Line& line : edit.lines_)
    if (line.name == "BEGIN" || line.name == "END")
      line.value = upper(text::trimAscii(line.value));
    else if (line.name != "UID")
      std::string().swap(line.value);

  // The first calendar and its components, as libical takes them.
  std::vector<std::string> open;
  bool found = false, inCalendar = false;
  for (size_t i = 0; i < edit.lines_.size() && !found; ++i) {
    const Line& line = edit.lines_[i];
    if (line.name == "BEGIN") {
      if (open.empty() && line.value == "VCALENDAR") {
        inCalendar = true;
        edit.calBegin_ = i;
      } else if (inCalendar && open.size() == 1) {
        // One open component means this BEGIN is a direct child of the calendar. Its last line is
        // set when the matching END is met; deeper components such as alarms stay inside their
        // parent's block.
        edit.children_.push_back(Block{line.value, i, i});
      }
      open.push_back(line.value);
    } else if (line.name == "END") {
      // An END that closes nothing, or something other than the innermost open component, leaves
      // no reliable block borders.
      if (open.empty() || open.back() != line.value) return std::nullopt;
      open.pop_back();
      // One component left open after the pop means a direct child of the calendar has just
      // closed.
      if (inCalendar && open.size() == 1) edit.children_.back().last = i;
      if (inCalendar && open.empty()) {
        edit.calEnd_ = i;
        found = true;
      }
    }
  }
  if (!found) return std::nullopt;

  // Event blocks are paired with parsed.events by position. An equal count and equal UIDs confirm
  // the pairing, and a mismatch in either gives up the edit.
  size_t next = 0;
  for (size_t b = 0; b < edit.children_.size(); ++b) {
    const Block& block = edit.children_[b];
    if (block.kind != "VEVENT") continue;
    if (next >= parsed.events.size()) return std::nullopt;
    icalcomponent* event = parsed.events[next++];
    std::string uid;
    int depth = 0;
    for (size_t i = block.first + 1; i < block.last; ++i) {
      const Line& line = edit.lines_[i];
      if (line.name == "BEGIN") ++depth;
      if (line.name == "END") --depth;
      // Only a UID at depth 0 is the event's own; a nested component may carry one too.
      if (depth == 0 && line.name == "UID") {
        uid = unescaped(line.value);
        break;
      }
    }
    const char* read = icalcomponent_get_uid(event);
    if (uid != (read ? read : "")) return std::nullopt;
    edit.eventBlock_[event] = b;
  }
  if (next != parsed.events.size()) return std::nullopt;

  // Snapshots cover only events the calendar holds, whereas eventBlock_ covers all of
  // parsed.events. text() uses that difference to copy blocks without a snapshot as they were
  // read.
  icalcomponent* cal = parsed.calendar.get();
  for (icalcomponent* e = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); e;
       e = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
    edit.before_[e] = snapshotOf(e);
  for (icalcomponent* z = icalcomponent_get_first_component(cal, ICAL_VTIMEZONE_COMPONENT); z;
       z = icalcomponent_get_next_component(cal, ICAL_VTIMEZONE_COMPONENT))
    edit.zones_.insert(z);
  return edit;
}

// Has `fresh` written from the lines of `from` instead of by libical alone. Names in `rewritten`
// replace their lines even where the values equal those of `from`.
void FileEdit::derive(icalcomponent* fresh, icalcomponent* from, std::set<std::string> rewritten) {
  derived_[fresh] = Derived{from, std::move(rewritten)};
}

// The event is taken out but not freed: eventBlock_ and before_ are keyed by its address, and
// text() still reads its UID to place new events.
void FileEdit::drop(icalcomponent* calendar, icalcomponent* event) {
  icalcomponent_remove_component(calendar, event);
  dropped_.emplace_back(event);
}

// Takes the ending of the given line, else the first ending found in the file, else "\r\n". The
// fallback matters for a last line without a line break.
std::string FileEdit::eol(size_t line) const {
  auto endingOf = [](const std::string& raw) -> std::string {
    if (raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0) return "\r\n";
    if (!raw.empty() && raw.back() == '\n') return "\n";
    return {};
  };
  if (line < lines_.size())
    if (auto ending = endingOf(lines_[line].raw); !ending.empty()) return ending;
  for (const Line& l : lines_)
    if (auto ending = endingOf(l.raw); !ending.empty()) return ending;
  return "\r\n";
}

// The block's lines with those of the properties that changed written anew: a property that only
// gained values keeps its lines and gets the new ones after them; one that lost or changed values
// is written whole where its first line stood. Lines of what did not change stay as read.
std::string FileEdit::merged(const Block& block, const Snapshot& before, icalcomponent* after,
                             const std::set<std::string>& rewritten) const {
  const Snapshot now = snapshotOf(after);
  static const std::vector<std::string> none;
  auto valuesIn = [&](const Snapshot& s,
                      const std::string& name) -> const std::vector<std::string>& {
    const auto it = s.find(name);
    return it == s.end() ? none : it->second;
  };
  // Per changed name: what to write, and whether it replaces the lines read.
  struct Change {
    std::vector<std::string> write;
    bool replace = true;
  };
  std::map<std::string, Change> changes;
  std::set<std::string> names;
  for (const auto& [name, values] : before) names.insert(name);
  for (const auto& [name, values] : now) names.insert(name);
  for (const auto& name : names) {
    if (isLibicalOwn(name)) continue;
    std::vector<std::string> was = valuesIn(before, name), is = valuesIn(now, name);
    const bool forced = rewritten.count(name) > 0;
    if (!forced && was == is) continue;
    std::sort(was.begin(), was.end());
    std::sort(is.begin(), is.end());
    Change change;
    // Sorted lists make this a comparison that also counts duplicates. EXDATE values A, B that
    // become A, B, C write only C and keep the old lines; A, B that become A, C are written whole.
    // A single-valued name is replaced even when it only gained a value, so an empty
    // "DESCRIPTION:" line does not remain beside the new one.
    if (!forced && !isSingleValued(name) &&
        std::includes(is.begin(), is.end(), was.begin(), was.end())) {
      std::set_difference(is.begin(), is.end(), was.begin(), was.end(),
                          std::back_inserter(change.write));
      change.replace = false;
    } else {
      change.write = valuesIn(now, name);
    }
    // Values that merely changed order leave nothing to add, so their lines stay.
    if (!change.replace && change.write.empty()) continue;
    changes[name] = std::move(change);
  }
  // Reaches names found in neither snapshot. An empty replacing change removes such lines from the
  // block, for example an empty property libical did not keep.
  for (const auto& name : rewritten)
    if (!changes.count(name) && !isLibicalOwn(name)) changes[name] = Change{};

  const std::string ending = eol(block.last);
  // Finds the last line of each name among the event's own properties; lines of nested components
  // are left out by depth.
  std::map<std::string, size_t> lastOf;
  int depth = 0;
  for (size_t i = block.first + 1; i < block.last; ++i) {
    const Line& line = lines_[i];
    if (line.name == "BEGIN") ++depth;
    if (depth == 0) lastOf[line.name] = i;
    if (line.name == "END") --depth;
  }
  std::string out = lines_[block.first].raw;
  std::set<std::string> written;
  auto write = [&](const std::string& name) {
    // Each name is written once. Further lines of a replaced name therefore vanish, and a property
    // that was removed has nothing to write, so all its lines vanish.
    if (!written.insert(name).second) return;
    for (const auto& text : changes[name].write) out += withEnding(text, ending);
  };
  auto writeRest = [&] {
    for (const auto& [name, change] : changes) write(name);
  };
  depth = 0;
  for (size_t i = block.first + 1; i < block.last; ++i) {
    const Line& line = lines_[i];
    // Properties have to stand before nested components, so whatever has not been written yet goes
    // out ahead of the first BEGIN.
    if (depth == 0 && line.name == "BEGIN") writeRest();
    if (line.name == "BEGIN") ++depth;
    if (depth > 0) {
      // The END that brings depth back to 0 still belongs to the nested component and is copied
      // with it.
      if (line.name == "END") --depth;
      out += line.raw;
      continue;
    }
    const auto change = changes.find(line.name);
    if (change == changes.end()) {
      out += line.raw;
    } else if (change->second.replace) {
      write(line.name);
    } else {
      out += line.raw;
      // New values follow the last existing line of their name, which keeps the old lines together
      // and in order.
      if (lastOf[line.name] == i) write(line.name);
    }
  }
  // Covers events without nested components; names already written are skipped.
  writeRest();
  return out + lines_[block.last].raw;
}

// A component libical made, as libical writes it, without libical's own notes.
std::string FileEdit::fresh(icalcomponent* component, const std::string& ending) const {
  ComponentPtr copy(icalcomponent_new_clone(component));
  stripLibicalOwn(copy.get());
  return withEnding(taken(icalcomponent_as_ical_string_r(copy.get())), ending);
}

// A derived event is compared with its source as it was read, because the block's lines show that
// state and not later edits to the source. Without a known source block, libical writes the event
// whole.
std::string FileEdit::eventText(icalcomponent* event, const std::string& ending) const {
  if (const auto d = derived_.find(event); d != derived_.end()) {
    const auto block = eventBlock_.find(d->second.from);
    if (block != eventBlock_.end()) {
      const auto before = before_.find(d->second.from);
      const Snapshot fromNow =
          before != before_.end() ? before->second : snapshotOf(d->second.from);
      return merged(children_[block->second], fromNow, event, d->second.rewritten);
    }
  }
  return fresh(event, ending);
}

std::vector<icalcomponent*> FileEdit::newZones(icalcomponent* calendar) const {
  std::set<std::string> known;
  for (icalcomponent* z : zones_) known.insert(tzidOf(z));
  std::vector<icalcomponent*> out;
  for (icalcomponent* z = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT); z;
       z = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT))
    if (!zones_.count(z) && known.insert(tzidOf(z)).second) out.push_back(z);
  return out;
}

std::string FileEdit::text(icalcomponent* calendar) const {
  const std::string ending = eol(calEnd_);
  std::set<icalcomponent*> present;
  std::vector<icalcomponent*> added;
  for (icalcomponent* e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); e;
       e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
    present.insert(e);
    if (!before_.count(e)) added.push_back(e);
  }
  // A new event goes after the last event of its UID, else at the end of the calendar.
  std::map<size_t, std::vector<icalcomponent*>> after;
  std::vector<icalcomponent*> atEnd;
  for (icalcomponent* e : added) {
    const char* uid = icalcomponent_get_uid(e);
    std::optional<size_t> last;
    // eventBlock_ is not searched in file order, so the highest block index is kept. Dropped
    // events count too, which puts a replacement where the old event stood.
    for (const auto& [event, block] : eventBlock_) {
      const char* other = icalcomponent_get_uid(event);
      if (uid && other && std::string_view(uid) == other && (!last || block > *last)) last = block;
    }
    if (last)
      after[*last].push_back(e);
    else
      atEnd.push_back(e);
  }
  std::map<size_t, icalcomponent*> eventAt;
  for (const auto& [event, block] : eventBlock_) eventAt[block] = event;

  std::string zones;
  for (icalcomponent* z : newZones(calendar)) zones += fresh(z, ending);
  // With no new zones there is nothing to place, so the step counts as done from the start.
  bool zonesWritten = zones.empty();

  std::string out;
  for (size_t i = 0; i < calBegin_; ++i) out += lines_[i].raw;
  size_t line = calBegin_;
  for (size_t b = 0; b < children_.size(); ++b) {
    const Block& block = children_[b];
    for (; line < block.first; ++line) out += lines_[line].raw;
    line = block.last + 1;
    // New zones go ahead of the first event, so a definition comes before the times that name it.
    if (block.kind == "VEVENT" && !zonesWritten) {
      out += zones;
      zonesWritten = true;
    }
    const auto event = eventAt.find(b);
    if (event == eventAt.end() || !before_.count(event->second)) {
      // Not an event libical keeps (an older version of one): as read.
      for (size_t j = block.first; j <= block.last; ++j) out += lines_[j].raw;
    } else if (present.count(event->second)) {
      // An event that has a snapshot but is no longer in the calendar matches neither case, so its
      // block is left out.
      out += merged(block, before_.at(event->second), event->second, {});
    }
    if (const auto more = after.find(b); more != after.end())
      for (icalcomponent* e : more->second) out += eventText(e, eol(block.last));
  }
  for (; line < calEnd_; ++line) out += lines_[line].raw;
  // Reached with zones still unwritten only when the calendar had no event block.
  if (!zonesWritten) out += zones;
  for (icalcomponent* e : atEnd) out += eventText(e, ending);
  // Copies END:VCALENDAR and whatever follows it, including any further calendars in the file.
  for (; line < lines_.size(); ++line) out += lines_[line].raw;
  return out;
}

// Builds a calendar around one event: the lines between the blocks and the VTIMEZONE blocks are
// kept as read, other components are left out, and text outside the calendar is not copied.
std::string FileEdit::textAlone(icalcomponent* calendar, icalcomponent* event) const {
  const std::string ending = eol(calEnd_);
  std::string out = lines_[calBegin_].raw;
  size_t line = calBegin_ + 1;
  for (const Block& block : children_) {
    for (; line < block.first; ++line) out += lines_[line].raw;
    line = block.last + 1;
    if (block.kind == "VTIMEZONE")
      for (size_t j = block.first; j <= block.last; ++j) out += lines_[j].raw;
  }
  for (; line < calEnd_; ++line) out += lines_[line].raw;
  for (icalcomponent* z : newZones(calendar)) out += fresh(z, ending);
  out += eventText(event, ending);
  std::string end = lines_[calEnd_].raw;
  // The END line may have been the last in the file without a line break; the result gets one
  // either way.
  if (end.empty() || end.back() != '\n') end += ending;
  return out + end;
}

}  // namespace norl::localcal::vdir
