#pragma once

#include <filesystem>

#include "core/util/MainQueue.h"
#include "providers/localcal/LocalCalendarStore.h"

namespace norl::localcal {

// The process's one store of this computer's calendars and the queue its change passes wait on.
class LocalCalendarBridge {
 public:
  LocalCalendarBridge() = delete;

  // The calendars folder ("calendars" in the program's data folder), created on first use.
  [[nodiscard]] static LocalCalendarStore& store();
  [[nodiscard]] static std::filesystem::path directory();
  // A background queue for delayed work (its own thread, for the life of the process).
  [[nodiscard]] static MainQueue& timerQueue();

  [[nodiscard]] static bool hasAccess() { return store().access() == CalendarAccess::fullAccess; }
  [[nodiscard]] static bool notAskedYet() {
    return store().access() == CalendarAccess::notDetermined;
  }
  // Asks for access; gives whether it was granted. Never throws: a failure is logged and gives
  // false.
  static bool requestAccess() { return requestAccess(store()); }
  static bool requestAccess(LocalCalendarStore& store);
};

}  // namespace norl::localcal
