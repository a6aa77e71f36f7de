#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/Error.h"

namespace norl::localcal {

// Whether the program may use this computer's calendars.
enum class CalendarAccess { notDetermined, fullAccess, denied };

// A guest's answer as calendar stores number it (needs-action is "pending").
enum class ParticipantStatus : int {
  unknown = 0,
  pending = 1,
  accepted = 2,
  declined = 3,
  tentative = 4,
  delegated = 5,
  completed = 6,
  inProcess = 7,
};

struct LocalParticipant {
  std::string url;  // the calendar address as written, normally "mailto:..."
  std::optional<std::string> name;
  ParticipantStatus status = ParticipantStatus::unknown;
  bool isCurrentUser = false;
};

struct LocalCalendar {
  std::string identifier;  // stable key of the calendar
  std::string title;
  std::string sourceTitle;  // the title of the account the calendar belongs to
};

// One occurrence of an event (a repeating series yields one per occurrence).
struct LocalEvent {
  std::string eventIdentifier;         // names the series; empty for an event never saved
  std::string calendarItemIdentifier;  // the iCalendar UID
  std::string calendarIdentifier;
  std::optional<Date> occurrenceDate;  // the occurrence's original start
  std::optional<Date> startDate;
  std::optional<Date> endDate;  // exclusive; for all-day events the next day's midnight
  bool isAllDay = false;
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::vector<LocalParticipant> attendees;
  std::optional<LocalParticipant> organizer;
  bool hasRecurrenceRules = false;
  // The name of the file that holds it, for a store that keeps files; empty otherwise.
  std::string file;
};

// Who a file is on disk: a file rewritten, replaced or touched since differs in one of these.
struct FileStamp {
  int64_t mtimeNs = 0;  // nanoseconds since 1970
  int64_t ctimeNs = 0;  // set by the system on every write, rename or change of metadata
  uint64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// What one listing learned of one file, kept (across restarts too) so that a later listing need
// not read the file while it is unchanged and the window stays inside what was learned.
struct FileState {
  // None: the file is read again at the next listing (never read whole, or it might have changed
  // again within the moment its stamp was taken).
  std::optional<FileStamp> stamp;
  // Listings of windows beginning at or after `from` and ending at or before `until` find in it
  // exactly the occurrences below that overlap them.
  double from = 0;
  double until = 0;
  // The identifiers of the series the file held.
  std::vector<std::string> series;
  // Its occurrences overlapping the window it was listed for.
  struct Occurrence {
    uint32_t series = 0;  // index into `series`
    int64_t key = 0;      // the original start, whole seconds since 1970
    double start = 0;
    double end = 0;
    bool operator==(const Occurrence&) const = default;
  };
  std::vector<Occurrence> occurrences;
  bool operator==(const FileState&) const = default;
};

// One calendar's listing of a window, reading only the files that changed.
struct CalendarListing {
  // What the listing depends on besides the files (the owner's addresses, this computer's zone,
  // the way files are read): a state learned under another one is not reused.
  std::string context;
  // Every file of the calendar, read or not, by name.
  std::map<std::string, FileState> files;
  // The files not read: unchanged, their occurrences in the window are those their state lists.
  std::set<std::string> reused;
  // The files that could not be read or listed whole (as unreadableFiles()).
  std::set<std::string> unreadable;
};

enum class LocalCalendarErrorCase {
  noAccess,
  calendarNotFound,
  eventNotFound,
  writeFailed,
  accessFailed
};

class LocalCalendarError : public TypedError<LocalCalendarErrorCase> {
 public:
  using TypedError::TypedError;
};

// This computer's calendar store: calendars, their events by date range, and saving or removing one
// occurrence at a time. Implementations serialise themselves; every call may come from any thread.
class LocalCalendarStore {
 public:
  using Observer = std::function<void()>;
  virtual ~LocalCalendarStore() = default;

  [[nodiscard]] virtual CalendarAccess access() const = 0;
  // Asks for access; gives whether it was granted. Throws LocalCalendarError(accessFailed).
  virtual bool requestAccess() = 0;

  [[nodiscard]] virtual std::vector<LocalCalendar> calendars() const = 0;
  [[nodiscard]] virtual std::optional<LocalCalendar> calendar(
      std::string_view identifier) const = 0;

  // The owner's own addresses (lower-cased): a guest with one of them is the current user.
  virtual void setOwnerAddresses(std::set<std::string> addresses) = 0;
  // The occurrences of the given calendars that overlap [start, end), ordered by start.
  [[nodiscard]] virtual std::vector<LocalEvent> events(const std::vector<std::string>& calendarIds,
                                                       Date start, Date end) const = 0;
  // Each file read by a listing, with its occurrences overlapping the window in the order its
  // state lists them.
  using TakeFile = std::function<void(const std::string& file, std::vector<LocalEvent>&& events)>;
  // Lists one calendar's window as events() does, but reads only the files whose state in
  // `known` (from an earlier listing under the same context) no longer holds; each file read
  // goes to `take` as soon as it is read, so a large calendar is never held whole.
  virtual CalendarListing listing(std::string_view calendarId, Date start, Date end,
                                  const std::string& context,
                                  const std::map<std::string, FileState>& known,
                                  const TakeFile& take) = 0;
  // The occurrences of one series that overlap [start, end), ordered by start.
  [[nodiscard]] virtual std::vector<LocalEvent> occurrences(std::string_view eventIdentifier,
                                                            Date start, Date end) const = 0;
  // The event an identifier names: for a series, its first occurrence. None when unknown.
  [[nodiscard]] virtual std::optional<LocalEvent> event(std::string_view eventIdentifier) const = 0;

  // Writes calendar, title, start, end, all-day flag, location and notes of this occurrence only
  // (an event without identifier is created) and gives it back as stored. Guests, organiser, link
  // and recurrence are never written. Throws LocalCalendarError.
  virtual LocalEvent save(const LocalEvent& event) = 0;
  // Removes this occurrence only; the rest of a series stays. Throws LocalCalendarError.
  virtual void remove(const LocalEvent& event) = 0;

  // The file that holds the event an identifier names, for opening it in the desktop's calendar
  // program; none when unknown or when the store keeps no files.
  [[nodiscard]] virtual std::optional<std::filesystem::path> eventFile(
      std::string_view eventIdentifier) const {
    (void)eventIdentifier;
    return std::nullopt;
  }

  // The files of this calendar that the latest events() or listing() found but could not read or
  // parse, or could list only in part: whatever events they held are unknown, not deleted.
  [[nodiscard]] virtual std::set<std::string> unreadableFiles(std::string_view calendarId) const {
    (void)calendarId;
    return {};
  }

  // Called on any thread after the calendars changed, by this program or anyone else.
  virtual uint64_t addObserver(Observer observer) = 0;
  virtual void removeObserver(uint64_t token) = 0;
};

}  // namespace norl::localcal
