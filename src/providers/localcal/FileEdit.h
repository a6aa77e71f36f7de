#pragma once

#include <libical/ical.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "providers/localcal/ParsedFile.h"

namespace norl::localcal::vdir {

// One write to a calendar file, told as what libical read before and holds after. The file's
// text is written back as it was read, line for line and byte for byte (folds, line endings,
// lines libical could not read or dropped); only the lines of the properties that changed on
// the events that changed are written anew, so other programs keep what they wrote.
class FileEdit {
 public:
  // Taken before anything changes. None when the file's text does not show libical's events
  // one for one (a write would then lose lines it cannot place).
  [[nodiscard]] static std::optional<FileEdit> of(const ParsedFile& parsed);

  // A new event made from `from` (a clone of it, then changed): written from `from`'s lines, with
  // the lines of `rewritten` (property names) written as libical now holds them, even where
  // libical could not read them before.
  void derive(icalcomponent* fresh, icalcomponent* from, std::set<std::string> rewritten);
  // Takes an event out of the calendar; its lines go with it.
  void drop(icalcomponent* calendar, icalcomponent* event);

  // The file's text now.
  [[nodiscard]] std::string text(icalcomponent* calendar) const;
  // A file holding only `event` (a new event derived from one of this file), with this file's
  // calendar lines and zones and the zones `calendar` added.
  [[nodiscard]] std::string textAlone(icalcomponent* calendar, icalcomponent* event) const;

  // Each property of a component as libical writes it, by upper-case name.
  using Snapshot = std::map<std::string, std::vector<std::string>>;

 private:
  struct Line {
    std::string raw;    // its bytes as read, folded lines and line ending included
    std::string name;   // the property name in upper case
    std::string value;  // the unfolded value of BEGIN, END and UID lines
  };
  struct Block {
    std::string kind;  // VEVENT, VTIMEZONE, ...
    size_t first = 0, last = 0;
  };
  struct Derived {
    icalcomponent* from = nullptr;
    std::set<std::string> rewritten;
  };

  FileEdit() = default;
  [[nodiscard]] std::string eol(size_t line) const;
  [[nodiscard]] std::string merged(const Block& block, const Snapshot& before, icalcomponent* after,
                                   const std::set<std::string>& rewritten) const;
  [[nodiscard]] std::string fresh(icalcomponent* component, const std::string& ending) const;
  [[nodiscard]] std::string eventText(icalcomponent* event, const std::string& ending) const;
  [[nodiscard]] std::vector<icalcomponent*> newZones(icalcomponent* calendar) const;

  std::vector<Line> lines_;
  size_t calBegin_ = 0, calEnd_ = 0;
  std::vector<Block> children_;                  // of the first calendar, in file order
  std::map<icalcomponent*, size_t> eventBlock_;  // each event read, to its block in children_
  std::map<icalcomponent*, Snapshot> before_;    // the events in the calendar, as read
  std::set<icalcomponent*> zones_;               // the zones in the calendar, as read
  std::map<icalcomponent*, Derived> derived_;
  std::vector<ComponentPtr> dropped_;  // kept alive, so no new event takes a dropped one's address
};

}  // namespace norl::localcal::vdir
