#pragma once

// A Gmail provider of account "acct" against a FakeGmail, over an in-memory store with a fixed
// clock; every request's quota units are logged by the fake, and the client's backoff waits are
// recorded instead of slept.

#include <memory>
#include <vector>

#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/support/FakeGmail.h"

namespace norl::testing {

struct GmailBed {
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store;
  std::shared_ptr<google::QuotaThrottle> throttle = std::make_shared<google::QuotaThrottle>(
      1'000'000'000, 60, clock, [](double, std::stop_token) {});
  FakeGmail gmail{throttle};
  // The client's waits before trying a read again, in seconds; none is slept.
  std::vector<double> backoffs;
  google::GmailProvider provider{
      "acct",
      std::make_shared<const google::GoogleAPI>(
          std::make_shared<google::HttpSession>(),
          std::make_shared<google::StaticAccessToken>("tok"), throttle, Log::mail,
          [this](double seconds, std::stop_token) { backoffs.push_back(seconds); }),
      gmail.base(), clock};

  // The store in memory, or in the file at storePath.
  explicit GmailBed(const std::string& storePath = ":memory:") : store(storePath, queue) {
    store.save(Account("acct", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                       AccountStatus::ok, clock.now()));
  }
  [[nodiscard]] Account account() const { return *store.get<Account>("acct"); }
  void setCursor(const std::string& cursor) {
    (void)store.update<Account>("acct", [&](Account& a) { a.syncCursor = cursor; });
  }
};

}  // namespace norl::testing
