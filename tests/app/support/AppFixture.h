#pragma once

// An application state over a real in-memory store, a fixed clock in Berlin and a main queue the
// test runs by hand; small record builders for the cases.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/UrlOpener.h"
#include "app/support/Berlin.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/sync/ServicesChanged.h"
#include "core/util/MainQueue.h"

namespace norl {

class RecordingBadge : public BadgeSink {
 public:
  std::vector<std::optional<int>> calls;
  void setBadge(std::optional<int> count) override { calls.push_back(count); }
};

class RecordingOpener : public UrlOpener {
 public:
  std::vector<QUrl> launched;

 protected:
  bool launch(const QUrl& url) override {
    launched.push_back(url);
    return true;
  }
};

class AppFixture : public ::testing::Test {
 protected:
  // Saturday before the spring clock change.
  static Date start() { return berlin(2026, 3, 28, 10, 0); }

  AppFixture() : clock(start()), queue(clock), services(queue) {}

  // The environment over what the test saved so far.
  AppEnvironment& makeEnv(bool snapshot = false) {
    AppEnvironment::Options options;
    options.clock = &clock;
    options.isSnapshot = snapshot;
    if (snapshot) options.frozenNow = clock.now();
    options.servicesChanged = &services;
    options.badge = &badge;
    options.layout = std::make_shared<QSettings>(dir.filePath(QStringLiteral("layout.ini")),
                                                 QSettings::IniFormat);
    options.urlOpener = &opener;
    options.onBackgroundRead = [this] {
      if (onRead) onRead();
    };
    options.onCommandSearch = [this](std::stop_token stop) {
      if (onSearch) onSearch(std::move(stop));
    };
    env = std::make_unique<AppEnvironment>(store, registry, options);
    return *env;
  }
  // Delivers the store's change notification, as the main loop would, and lets the state read
  // what it names.
  void deliver() {
    clock.advance(0.06);
    queue.runReady();
    if (env) env->waitForReloads();
  }

  Account account(const std::string& id, AccountKind kind = AccountKind::google,
                  const std::string& email = "", double createdOffset = 0) {
    Account a(id, kind, email.empty() ? id + "@example.com" : email, id, AccountColor::work,
              AccountStatus::ok, addSeconds(start(), -86400 * 30 + createdOffset));
    store.save(a);
    return a;
  }
  Conversation conversation(const std::string& id, ConversationState state, Date last,
                            const std::string& accountId = "acc") {
    Conversation c(id, accountId, "t-" + id, "Subject " + id,
                   {Person("Other " + id, "other-" + id + "@example.net"),
                    Person("Me", accountId + "@example.com")},
                   "Hi Sam, snippet of " + id, last, true, state, Actor::user(), {}, false, 1,
                   false);
    return c;
  }
  TodayItem todayItem(const std::string& id, Date created, std::optional<Date> at = std::nullopt,
                      std::optional<std::string> url = std::nullopt) {
    TodayItem t(id, SourceKind::github, id, "Item " + id, "detail", std::nullopt, "needs", url,
                created, Actor::rule("GitHub"));
    t.at = at;
    return t;
  }

  QTemporaryDir dir;
  FixedClock clock;
  ManualMainQueue queue;
  ServicesChanged services;
  NorlStore store{":memory:", queue};
  ProviderRegistry registry;
  RecordingBadge badge;
  RecordingOpener opener;
  // Runs on the worker when a read that a store change started has its values.
  std::function<void()> onRead;
  // Runs on the command bar's search thread as each search with words begins.
  std::function<void(std::stop_token)> onSearch;
  std::unique_ptr<AppEnvironment> env;
};

}  // namespace norl
