#pragma once

// A mail provider whose body fetch the test steers: each load waits at a gate until the test
// lets it go, then fails with the error set, or stores every missing body ("The body of " + the
// message id) before its mark, as the IMAP provider does.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "core/store/NorlStore.h"
#include "core/sync/MailProvider.h"
#include "core/sync/ProviderError.h"

namespace norl::testing {

class GatedBodies final : public MailProvider {
 public:
  explicit GatedBodies(std::string accountId) : accountId_(std::move(accountId)) {}

  // Loads wait from now on until release().
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Lets the waiting loads and every later one go, failing with `error` (none: they succeed).
  void release(std::optional<ProviderError> error = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      error_ = std::move(error);
    }
    opened_.notify_all();
  }
  // Whether a load waits at the gate now.
  [[nodiscard]] bool waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore&, bool, std::stop_token) override {}
  void loadMessages(const Conversation& conversation, NorlStore& store) override {
    std::optional<ProviderError> error;
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      opened_.wait(lock, [&] { return open_; });
      --waiting_;
      error = error_;
    }
    if (error) throw *error;
    for (const auto& m : store.children<Message>(conversation.id)) {
      const std::string mark = bodyMarkKey(m.id);
      if (store.value(mark)) continue;
      store.update<Message>(m.id, [&](Message& now) { now.bodyText = "The body of " + m.id; });
      store.setValue(std::string("1"), mark);
    }
  }
  Message send(const Draft&, NorlStore&) override { throw ProviderError::failed("not here"); }
  void apply(const RemoteMailChange&, const Conversation&, NorlStore&, std::stop_token) override {}
  std::vector<std::string> serverSearch(std::string_view, NorlStore&) override { return {}; }

 private:
  std::string accountId_;
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
  int waiting_ = 0;
  std::optional<ProviderError> error_;
};

}  // namespace norl::testing
