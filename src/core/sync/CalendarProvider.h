#pragma once

#include <stop_token>
#include <string>

#include "core/models/Event.h"

namespace norl {

class NorlStore;

// One calendar source of an account. Blocking operations that raise ProviderError, called from
// several threads; implementations serialise their own work.
class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;

  [[nodiscard]] virtual std::string accountId() const = 0;
  // Brings the account's calendars and events in the store up to date.
  virtual void sync(NorlStore& store, std::stop_token stop) = 0;
  // Answers an invitation.
  virtual void respond(const Event& event, InviteResponse response, NorlStore& store) = 0;
  // Saves the event (isNew for one the server does not have yet); returns it as stored.
  virtual Event save(const Event& event, bool isNew, NorlStore& store) = 0;
  // Writes a change of an event the server has, made over base (the fields as the change found
  // them): only the fields that differ from base go, over what the server holds now. Returns the
  // event as stored. A provider that keeps no copy of its own saves the whole event.
  virtual Event change(const Event& event, const EventFields& base, NorlStore& store) {
    (void)base;
    return save(event, false, store);
  }
  virtual void remove(const Event& event, NorlStore& store) = 0;
};

}  // namespace norl
