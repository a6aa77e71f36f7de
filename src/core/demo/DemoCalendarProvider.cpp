/*
 * Gives a copy its provider id, leaving the caller's event and the store untouched.
 */
#include "core/demo/DemoCalendarProvider.h"

#include "core/util/Id.h"

namespace norl {

Event DemoCalendarProvider::save(const Event& event, bool, NorlStore&) {
  Event saved = event;
  if (saved.providerId.empty()) saved.providerId = newId();
  return saved;
}

}  // namespace norl
