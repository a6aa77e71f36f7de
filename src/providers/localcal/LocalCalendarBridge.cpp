/*
 * Builds the process's calendar store and timer queue on first use, each in a function-local
 * static, so concurrent first callers wait for one construction and then share the object.
 */
#include "providers/localcal/LocalCalendarBridge.h"

#include <memory>
#include <thread>

#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "providers/localcal/VdirCalendarStore.h"

namespace norl::localcal {

std::filesystem::path LocalCalendarBridge::directory() {
  return NorlStore::defaultDirectory() / "calendars";
}

LocalCalendarStore& LocalCalendarBridge::store() {
  // Never released: providers and the queue's thread may use it until the process ends.
  static VdirCalendarStore* shared = new VdirCalendarStore(directory());
  return *shared;
}

MainQueue& LocalCalendarBridge::timerQueue() {
  static LoopMainQueue* queue = [] {
    auto* q = new LoopMainQueue();
    // The thread takes the pointer by value because it outlives this call; the queue is never
    // deleted under it.
    std::thread([q] { q->run(); }).detach();
    return q;
  }();
  return *queue;
}

// A refusal and a failure both give false; only the failure is logged here.
bool LocalCalendarBridge::requestAccess(LocalCalendarStore& store) {
  try {
    return store.requestAccess();
  } catch (const std::exception& e) {
    Log::calendar.error("Calendar access request failed: %{public}s", e.what());
    return false;
  }
}

}  // namespace norl::localcal
