#pragma once

// A mail provider for tests: records what it was asked, in order, and fails on demand.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sync/MailProvider.h"
#include "core/sync/ProviderError.h"

namespace norl::testing {

class FakeMailProvider final : public MailProvider {
 public:
  struct Applied {
    std::string conversationId;
    RemoteMailChange change;
  };

  explicit FakeMailProvider(std::string accountId) : accountId_(std::move(accountId)) {}

  // Every call of apply() / loadMessages() for these conversation ids raises
  // ProviderError::failed("server said no").
  void failFor(const std::string& conversationId);
  // Every send raises ProviderError::failed("server said no") while set.
  void failSends(bool fail);
  // Every apply() raises this error while set (none: apply works again).
  void failChanges(std::optional<ProviderError> error);

  // Sent-mail look-ups answer from the sent mail (found / notFound) while set; notKnown otherwise,
  // as a provider that cannot search.
  void searchSentMail(bool on);
  // Puts a message in the sent mail, as though an earlier send had reached the server.
  void addToSentMail(Message message);

  // A found message is stored and counted in its conversation before it is handed back, as a real
  // provider's sync of its sent mail does.
  bool storesFound = false;

  // Dates the sent messages; none: the start of 1970.
  const Clock* clock = nullptr;

  // Called inside every send before it answers, outside the fake's lock (a test can act while a
  // message is leaving). Set before the provider is used.
  std::function<void(const Draft&)> duringSend;
  // Called inside every apply() before it answers, outside the fake's lock. Set before use.
  std::function<void(const Conversation&)> duringApply;

  [[nodiscard]] std::vector<Applied> applied() const;
  [[nodiscard]] std::vector<std::string> loaded() const;
  [[nodiscard]] std::vector<Draft> sent() const;
  // Every call, in order: "apply:<id>", "load:<id>", "send:<draft id>", "sync", "search:<text>".
  [[nodiscard]] std::vector<std::string> calls() const;

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore& store, bool full, std::stop_token stop) override;
  void loadMessages(const Conversation& conversation, NorlStore& store) override;
  Message send(const Draft& draft, NorlStore& store) override;
  void apply(const RemoteMailChange& change, const Conversation& conversation, NorlStore& store,
             std::stop_token stop = {}) override;
  std::vector<std::string> serverSearch(std::string_view text, NorlStore& store) override;
  SentMailLookup findSentMessage(std::string_view messageIdHeader, NorlStore& store) override;

 private:
  std::string accountId_;
  mutable std::mutex mutex_;
  std::set<std::string> failing_;
  bool failSends_ = false;
  std::optional<ProviderError> failChanges_;
  std::vector<Applied> applied_;
  std::vector<std::string> loaded_;
  std::vector<Draft> sent_;
  bool searchSentMail_ = false;
  std::vector<Message> sentMail_;
  std::vector<std::string> calls_;
};

}  // namespace norl::testing
