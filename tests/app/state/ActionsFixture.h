/*
 * Lets a test drive the application's actions and see what reaches the mail providers and the
 * hand-off runner. A test puts fake providers into a map with fakeMail(), makes the environment,
 * acts through it, and calls settle() before it checks anything. The registry's factory reads that
 * map, and the fakes answer from fields the test sets while they count or record the calls they
 * get. settle(), selected() and toast() need an environment that is already made.
 */
#pragma once

// The application state over a real workspace and in-memory store, with fakes only for the
// hand-off runner, one mail provider per account and the opener (AppFixture's). settle() lets
// the workers end, runs their endings on the main thread and delivers the store's notification.

#include <QCoreApplication>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/support/AppFixture.h"
#include "core/sync/HandoffRunning.h"
#include "core/sync/MailProvider.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

class FakeMail : public MailProvider {
 public:
  explicit FakeMail(std::string account) : account_(std::move(account)) {}
  std::vector<std::string> searchIds;  // what the server finds
  bool searchFails = false;
  std::string downloadPath;  // empty: the download fails
  // Both go up before the failure checks, so a failed attempt counts too. They are atomic so that
  // a worker can count while the main thread reads.
  std::atomic<int> searches{0}, downloads{0};

  [[nodiscard]] std::string accountId() const override { return account_; }
  void sync(NorlStore&, bool, std::stop_token) override {}
  void loadMessages(const Conversation&, NorlStore&) override {}
  Message send(const Draft&, NorlStore&) override { throw ProviderError::failed("not here"); }
  void apply(const RemoteMailChange&, const Conversation&, NorlStore&,
             std::stop_token = {}) override {}
  std::vector<std::string> serverSearch(std::string_view, NorlStore&) override {
    ++searches;
    if (searchFails) throw ProviderError::offline("no route");
    return searchIds;
  }
  std::string downloadAttachment(std::string_view, std::string_view, NorlStore&) override {
    ++downloads;
    if (downloadPath.empty()) throw ProviderError::failed("the server lost it");
    return downloadPath;
  }

 private:
  std::string account_;
};

class FakeHandoffs : public HandoffRunning {
 public:
  struct Start {
    std::string instruction;
    std::vector<HandoffTarget> targets;
    std::optional<AgentClient> client;
  };
  std::vector<Start> starts;
  std::optional<WorkspaceError> refuse;

  std::string start(const std::string& instruction, const std::vector<HandoffTarget>& targets,
                    std::optional<AgentClient> client) override {
    // A refused start throws before it is recorded and takes no number: the first accepted start
    // returns "h1", the next "h2".
    if (refuse) throw *refuse;
    starts.push_back({instruction, targets, client});
    return "h" + std::to_string(starts.size());
  }
  void stop(const std::string&) override {}
  Availability availability(AgentClient) override { return {}; }
  std::vector<std::string> discoverServers(AgentClient) override { return {}; }
};

class ActionsFixture : public AppFixture {
 protected:
  ActionsFixture() {
    // The map is read when the registry asks, so it may be filled after this constructor. An
    // account without a fake gets a null provider.
    registry.makeMail = [this](const Account& a) -> std::shared_ptr<MailProvider> {
      const auto it = mail.find(a.id);
      return it == mail.end() ? nullptr : it->second;
    };
  }
  // The factory captures this and reads mail, which is destroyed before the base class's members.
  // The workers have to end here, not in the base destructor.
  ~ActionsFixture() override {
    if (env) env->waitForWorkers();
  }

  void settle() {
    // An ending can start more work or save again, and the next round picks that up. A chain
    // longer than three rounds would need a higher limit.
    for (int round = 0; round < 3; ++round) {
      env->waitForWorkers();
      QCoreApplication::sendPostedEvents();
      deliver();
    }
  }
  // Three conversations (Your turn unless told) of account "acc", newest first: c1, c2, c3.
  AppEnvironment& threeInMail(MailFilter filter = MailFilter::needsYou,
                              ConversationState state = ConversationState::needsYou) {
    account("acc");
    // i counts hours back from start(), so c1 is one hour old and c3 three.
    for (int i = 1; i <= 3; ++i)
      store.save(conversation("c" + std::to_string(i), state, addSeconds(start(), -3600.0 * i)));
    deliver();
    AppEnvironment& app = makeEnv();
    app.ui()->setPlace(Place::mail);
    app.ui()->setMailFilter(filter);
    return app;
  }
  [[nodiscard]] std::string selected() const {
    return env->ui()->selectedConversationId().value_or("-");
  }
  [[nodiscard]] QString toast() const {
    const auto& t = env->ui()->transientToast();
    return t ? t->text : QStringLiteral("-");
  }
  std::shared_ptr<FakeMail> fakeMail(const std::string& accountId) {
    auto provider = std::make_shared<FakeMail>(accountId);
    mail[accountId] = provider;
    return provider;
  }

  std::map<std::string, std::shared_ptr<FakeMail>> mail;
};

}  // namespace norl
