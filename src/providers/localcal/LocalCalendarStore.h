#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

  // The files of this calendar that the latest events() found but could not read or parse, and
  // for which no earlier reading stood in: whatever events they held are unknown, not deleted.
  [[nodiscard]] virtual std::set<std::string> unreadableFiles(std::string_view calendarId) const {
    (void)calendarId;
    return {};
  }

  // Called on any thread after the calendars changed, by this program or anyone else.
  virtual uint64_t addObserver(Observer observer) = 0;
  virtual void removeObserver(uint64_t token) = 0;
};

}  // namespace norl::localcal
