#pragma once

#include <libical/ical.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norl::localcal {

// iCalendar side: one parsed file, its series, and their occurrences.

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// One UID of a file: the master event and its changed occurrences.
struct Series {
  std::string uid;
  icalcomponent* master = nullptr;
  std::vector<icalcomponent*> overrides;
};

struct ParsedFile {
  ComponentPtr calendar;  // the VCALENDAR
  std::vector<Series> series;
  // Every event of the calendar in file order, older versions of one included (those are out of
  // the calendar, kept alive below), so a write can find each event's lines.
  std::vector<icalcomponent*> events;
  std::vector<ComponentPtr> superseded;
  std::string text;  // as read, when kept for a write
};

namespace vdir {

// The parameter that carries the UNTIL of a rule that also has a COUNT, which libical cannot hold.
constexpr const char* kUntilParameter = "X-NORL-UNTIL";

// What .NET and PowerShell write before a calendar: read past, and kept when the file is written.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The longest DURATION read, in days, as other readers take it (their longest is 999,999,999
// days); a longer one, or one whose end falls past year 9999, is read as no length at all.
constexpr long long kLongestDurationDays = 999'999'999;

// Takes the text: it is let go once parsed, so a large file is not held beside its events, unless
// it is kept for a write.
enum class KeepText { no, yes };
[[nodiscard]] std::shared_ptr<ParsedFile> parseText(std::string text, bool& refusedZone,
                                                    KeepText keep = KeepText::no);

}  // namespace vdir

}  // namespace norl::localcal
