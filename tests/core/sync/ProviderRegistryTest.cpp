/*
 * Exercises the provider registry, the default behaviour of the provider interfaces and the notice
 * that services changed. The registry gets providers from replaceable factories and keeps them by
 * account id, so the tests count factory calls to tell a cached answer from a new one. The fakes
 * here do nothing beyond satisfying the interfaces. Handlers of the notice run from a manual main
 * queue, which the test must drain before it can see any effect.
 */
#include <gtest/gtest.h>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/sync/ProviderRegistry.h"
#include "core/sync/ServicesChanged.h"
#include "core/sync/SourceConnecting.h"

namespace norl {
namespace {

// Leaves downloadAttachment at the base class's version, which the contract test below depends on.
class NullMail : public MailProvider {
 public:
  explicit NullMail(std::string id) : id_(std::move(id)) {}
  std::string accountId() const override { return id_; }
  void sync(NorlStore&, bool, std::stop_token) override {}
  void loadMessages(const Conversation&, NorlStore&) override {}
  Message send(const Draft&, NorlStore&) override { return {}; }
  void apply(const RemoteMailChange&, const Conversation&, NorlStore&,
             std::stop_token = {}) override {}
  std::vector<std::string> serverSearch(std::string_view, NorlStore&) override { return {}; }

 private:
  std::string id_;
};

class NullCalendar : public CalendarProvider {
 public:
  std::string accountId() const override { return "a"; }
  void sync(NorlStore&, std::stop_token) override {}
  void respond(const Event&, InviteResponse, NorlStore&) override {}
  Event save(const Event& e, bool, NorlStore&) override { return e; }
  void remove(const Event&, NorlStore&) override {}
};

Account account(const std::string& id) {
  return Account(id, AccountKind::google, id + "@example.com", id, AccountColor::work,
                 AccountStatus::ok, dateFromSeconds(1));
}

TEST(ProviderRegistry, CachesMailProvidersButNeverAMissingOne) {
  ProviderRegistry registry;
  EXPECT_EQ(registry.mail(account("a")), nullptr);  // default factory
  int calls = 0;
  bool give = false;
  // Captures calls and give by reference, so the test can switch the factory from failing to
  // succeeding without replacing it.
  registry.makeMail = [&](const Account& a) -> std::shared_ptr<MailProvider> {
    ++calls;
    return give ? std::make_shared<NullMail>(a.id) : nullptr;
  };
  EXPECT_EQ(registry.mail(account("a")), nullptr);
  EXPECT_EQ(registry.mail(account("a")), nullptr);
  // Two requests, two factory calls: a null answer is not remembered, so an account whose provider
  // cannot be made yet is tried again at the next request.
  EXPECT_EQ(calls, 2);
  give = true;
  const auto first = registry.mail(account("a"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(registry.mail(account("a")), first);
  // The third call made the provider; the request after it was answered from the cache, so the
  // count stays at 3.
  EXPECT_EQ(calls, 3);
  registry.forget("a");
  // The test still holds first, so the old object is alive and the new one cannot reuse its
  // address. Comparing the pointers therefore proves that a new provider was made.
  EXPECT_NE(registry.mail(account("a")), first);
  EXPECT_EQ(calls, 4);
}

TEST(ProviderRegistry, CachesEvenAnEmptyCalendarListUntilForgotten) {
  ProviderRegistry registry;
  int calls = 0;
  registry.makeCalendars = [&](const Account&) {
    ++calls;
    return std::vector<std::shared_ptr<CalendarProvider>>();
  };
  EXPECT_TRUE(registry.calendars(account("a")).empty());
  EXPECT_TRUE(registry.calendars(account("a")).empty());
  // Unlike a missing mail provider, an empty list is a valid answer and is kept, so the second
  // request does not reach the factory.
  EXPECT_EQ(calls, 1);
  registry.forget("unknown");  // nothing cached under it: nothing happens
  (void)registry.calendars(account("a"));
  EXPECT_EQ(calls, 1);
  registry.forget("a");
  // Replacing the factory does not by itself drop cached lists; the forget just before is what
  // lets the new one be asked.
  registry.makeCalendars = [&](const Account&) {
    ++calls;
    return std::vector<std::shared_ptr<CalendarProvider>>{std::make_shared<NullCalendar>()};
  };
  EXPECT_EQ(registry.calendars(account("a")).size(), 1u);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(registry.makeSources(AppSettings()).empty());
}

TEST(ProviderContracts, DefaultsRaiseTheirMessages) {
  FixedClock clock(dateFromSeconds(0));
  ManualMainQueue queue(clock);
  NorlStore store(":memory:", queue);
  NullMail mail("a");
  // Returning normally is a failure too, so FAIL() follows the call inside the try block.
  try {
    (void)mail.downloadAttachment("m", "x", store);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e,
              ProviderError::failed("Attachment download is not available for this account yet"));
  }

  // Overrides the token calls and leaves the browser and GitHub sign-ins to the interface's
  // defaults, whose texts are checked below.
  struct TokensOnly : SourceConnecting {
    std::string connect(SourceKind, const std::string&) override { return "ok"; }
    void disconnect(SourceKind) override {}
    bool isConnected(SourceKind) override { return false; }
    CredentialHelp credentialHelp(SourceKind) override { return {}; }
  } sources;
  EXPECT_FALSE(sources.slackBrowserSignInAvailable());
  // Turns a thrown ProviderError into its text so each default fits one comparison. An error of
  // another type passes through and fails the test.
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const ProviderError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { sources.connectSlackInBrowser([](const std::string&) {}); }),
            "This copy of Norl cannot connect Slack in the browser. Use a token instead.");
  EXPECT_EQ(message([&] { sources.connectGitHub([](const std::string&, const std::string&) {}); }),
            "This copy of Norl cannot connect GitHub. Use a token instead.");
  EXPECT_EQ(message([&] { sources.connectGranolaInBrowser([](const std::string&) {}); }),
            "This copy of Norl cannot connect Granola in the browser. Use a key instead.");
}

TEST(ServicesChanged, HandlersRunOnTheMainQueue) {
  FixedClock clock(dateFromSeconds(0));
  ManualMainQueue queue(clock);
  ServicesChanged changed(queue);
  int a = 0, b = 0;
  changed.subscribe([&] { ++a; });
  const uint64_t idB = changed.subscribe([&] { ++b; });
  changed.post();
  // Posting only queues the handlers; nothing runs on the caller's stack before the queue is
  // drained.
  EXPECT_EQ(a, 0);
  queue.runReady();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  changed.unsubscribe(idB);
  changed.post();
  queue.runReady();
  // The second post reaches a alone: a goes from 1 to 2 while b, unsubscribed by its id, stays at
  // 1.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(ServicesChanged::name, "NorlServicesChanged");
}

}  // namespace
}  // namespace norl
