#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sync/MailProvider.h"
#include "core/util/Clock.h"

namespace norl {

// Stands in for the server of a sample account: syncing, loading, pushing changes and server
// search do nothing, and sending builds the sent message locally so the outbox completes as with
// a real account. Stateless apart from its account id; safe to call from any thread.
class DemoMailProvider final : public MailProvider {
 public:
  explicit DemoMailProvider(std::string accountId, const Clock& clock = SystemClock::shared())
      : accountId_(std::move(accountId)), clock_(clock) {}

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore&, bool, std::stop_token) override {}
  void loadMessages(const Conversation&, NorlStore&) override {}
  // The message as sent from the sample owner at the account's address; not stored here.
  // ProviderError::failed("no account") when the store has no account with this id.
  Message send(const Draft& draft, NorlStore& store) override;
  void apply(const RemoteMailChange&, const Conversation&, NorlStore&,
             std::stop_token = {}) override {}
  std::vector<std::string> serverSearch(std::string_view, NorlStore&) override { return {}; }

 private:
  const std::string accountId_;
  const Clock& clock_;
};

}  // namespace norl
