#pragma once

// A workspace over a real SQLite store (in memory, or a file in a throw-away folder) with a fixed
// clock and fake mail providers, plus small builders for the records the tests need.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentRecord.h"
#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/support/FakeMailProvider.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"

namespace norl::testing {

class WorkspaceHarness {
 public:
  // 2027-01-15 08:00:00 UTC.
  static constexpr double kStart = 1'800'000'000;

  // storePath: ":memory:" or a database file path.
  explicit WorkspaceHarness(const std::string& storePath = ":memory:")
      : clock(dateFromSeconds(kStart)), queue(clock), store(storePath, queue) {
    registry.makeMail = [this](const Account& a) -> std::shared_ptr<MailProvider> {
      auto it = mail.find(a.id);
      return it == mail.end() ? nullptr : it->second;
    };
    workspace = std::make_unique<Workspace>(store, registry, clock, steady);
  }

  [[nodiscard]] Date now() const { return clock.now(); }
  [[nodiscard]] Date at(double secondsFromStart) const {
    return dateFromSeconds(kStart + secondsFromStart);
  }

  // A stored account; google accounts get a fake provider (mail[id]), local ones none.
  Account addAccount(const std::string& id, const std::string& email,
                     AccountKind kind = AccountKind::google) {
    Account a(id, kind, email, id, AccountColor::work, AccountStatus::ok,
              at(static_cast<double>(store.all<Account>().size())));
    store.save(a);
    if (kind != AccountKind::local) {
      mail[id] = std::make_shared<FakeMailProvider>(id);
      mail[id]->clock = &clock;
    }
    return a;
  }

  Conversation addConversation(const std::string& id, const std::string& accountId = "acc",
                               const std::string& subject = "Lunch",
                               ConversationState state = ConversationState::needsYou,
                               std::vector<Person> participants = {}) {
    Conversation c(id, accountId, "t-" + id, subject, std::move(participants), "snippet", at(-600),
                   true, state, Actor::rule("Norl"), {}, false, 1, false);
    store.save(c);
    return c;
  }

  Message addMessage(const std::string& id, const std::string& conversationId, Person from,
                     std::vector<Person> to, double secondsFromStart, bool fromMe,
                     std::vector<Person> cc = {}) {
    Message m(id, conversationId, "acc", "p-" + id, std::nullopt, {}, std::move(from),
              std::move(to), std::move(cc), at(secondsFromStart), "Lunch", "body", std::nullopt, {},
              fromMe, std::nullopt);
    store.save(m);
    return m;
  }

  AgentRecord addAgent(const std::string& id, const std::string& name,
                       AgentLevel level = AgentLevel::draft) {
    AgentRecord r(id, name, AgentClient::claudeCode, level, std::string(64, 'a'), false, clock);
    store.save(r);
    return r;
  }

  // An Activity entry dated secondsFromStart.
  ActivityEntry addActivity(const Actor& actor, ActivityKind kind, double secondsFromStart,
                            std::optional<int64_t> count = std::nullopt) {
    static int n = 0;
    ActivityEntry e("seed-" + std::to_string(++n), at(secondsFromStart), actor, kind, "seeded",
                    std::nullopt, std::nullopt, count);
    store.save(e);
    return e;
  }

  // Activity entries other than the seeded ones, oldest first.
  [[nodiscard]] std::vector<ActivityEntry> entries() const {
    std::vector<ActivityEntry> out;
    for (auto& e : store.all<ActivityEntry>())
      if (e.id.rfind("seed-", 0) != 0) out.push_back(std::move(e));
    return out;
  }

  [[nodiscard]] Conversation conversation(const std::string& id) const {
    return store.get<Conversation>(id).value();
  }

  FixedClock clock;
  // Moves only when a test says so: the wall clock alone decides unless a test moves it.
  ManualMonotonicClock steady;
  ManualMainQueue queue;
  NorlStore store;
  ProviderRegistry registry;
  std::map<std::string, std::shared_ptr<FakeMailProvider>> mail;
  std::unique_ptr<Workspace> workspace;
};

}  // namespace norl::testing
