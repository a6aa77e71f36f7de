#pragma once

// A calendar provider for tests: records every call in order, fails on demand, and gives saved
// events a provider id (or a fresh event id, when asked to).

#include <mutex>
#include <string>
#include <vector>

#include "core/sync/CalendarProvider.h"
#include "core/sync/ProviderError.h"

namespace norl::testing {

class FakeCalendarProvider final : public CalendarProvider {
 public:
  explicit FakeCalendarProvider(std::string accountId) : accountId_(std::move(accountId)) {}

  // While set, every call raises ProviderError::failed("calendar said no").
  void fail(bool fail);
  // While set, save() returns the event under a new id (as a server that assigns ids would).
  void assignNewIds(bool assign);
  // While set, save() drops isHold and heldBy from what it returns.
  void dropHoldFields(bool drop);

  // Every call, in order: "respond:<event id>:<answer>", "save:<event id>:new|existing",
  // "remove:<event id>".
  [[nodiscard]] std::vector<std::string> calls() const;

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore& store, std::stop_token stop) override;
  void respond(const Event& event, InviteResponse response, NorlStore& store) override;
  Event save(const Event& event, bool isNew, NorlStore& store) override;
  void remove(const Event& event, NorlStore& store) override;

 private:
  std::string accountId_;
  mutable std::mutex mutex_;
  bool fail_ = false;
  bool assignNewIds_ = false;
  bool dropHoldFields_ = false;
  std::vector<std::string> calls_;
};

}  // namespace norl::testing
