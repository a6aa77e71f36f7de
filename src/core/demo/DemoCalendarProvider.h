#pragma once

#include <string>

#include "core/sync/CalendarProvider.h"

namespace norl {

// Stands in for the calendar server of a sample account: syncing, answering invitations and
// deleting do nothing; saving hands the event back with a provider id. Stateless apart from its
// account id; safe to call from any thread.
class DemoCalendarProvider final : public CalendarProvider {
 public:
  explicit DemoCalendarProvider(std::string accountId) : accountId_(std::move(accountId)) {}

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore&, std::stop_token) override {}
  void respond(const Event&, InviteResponse, NorlStore&) override {}
  // The event unchanged, except that an empty provider id becomes a fresh lower-case UUID.
  Event save(const Event& event, bool isNew, NorlStore& store) override;
  void remove(const Event&, NorlStore&) override {}

 private:
  const std::string accountId_;
};

}  // namespace norl
