/*
 * Answers calendar calls from memory and leaves the store untouched. A test sets the switches and
 * reads the log while the code under test may be calling from another thread, so one mutex guards
 * both. respond(), save() and remove() log the call before they look at the fail switch, so a
 * refused call still shows up in calls().
 */
#include "core/support/FakeCalendarProvider.h"

#include "core/util/Id.h"

namespace norl::testing {

void FakeCalendarProvider::fail(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

void FakeCalendarProvider::assignNewIds(bool assign) {
  std::lock_guard lock(mutex_);
  assignNewIds_ = assign;
}

void FakeCalendarProvider::dropHoldFields(bool drop) {
  std::lock_guard lock(mutex_);
  dropHoldFields_ = drop;
}

std::vector<std::string> FakeCalendarProvider::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCalendarProvider::sync(NorlStore&, std::stop_token) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("sync");
}

void FakeCalendarProvider::respond(const Event& event, InviteResponse response, NorlStore&) {
  std::lock_guard lock(mutex_);
  calls_.push_back("respond:" + event.id + ":" + std::string(enumText(response)));
  if (fail_) throw ProviderError::failed("calendar said no");
}

Event FakeCalendarProvider::save(const Event& event, bool isNew, NorlStore&) {
  std::lock_guard lock(mutex_);
  calls_.push_back("save:" + event.id + (isNew ? ":new" : ":existing"));
  if (fail_) throw ProviderError::failed("calendar said no");
  Event out = event;
  if (assignNewIds_) out.id = newId();
  // The log above keeps the caller's id, but this follows any new one: "e1" without a provider id
  // gets "p-e1", or "p-" plus the fresh id. An existing provider id stays.
  if (out.providerId.empty()) out.providerId = "p-" + out.id;
  if (dropHoldFields_) {
    out.isHold = false;
    out.heldBy.reset();
  }
  return out;
}

void FakeCalendarProvider::remove(const Event& event, NorlStore&) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove:" + event.id);
  if (fail_) throw ProviderError::failed("calendar said no");
}

}  // namespace norl::testing
