/*
 * Checks that each account keeps one token source and one throttle until it is forgotten, and that
 * a source looks up its client anew at each refresh. The bed joins a fake server with an in-memory
 * store and secret map, so a test can change Settings or secrets between refreshes and read the
 * effect from the posted form.
 */
#include "providers/google/GoogleSessions.h"

#include <gtest/gtest.h>

#include "core/secrets/Keychain.h"
#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"
#include "providers/google/support/FakeGoogleServer.h"

namespace norl::google {
namespace {

using testing::FakeGoogleServer;

class SessionSecrets final : public accounts::AccountSecretStoring {
 public:
  std::optional<std::string> get(const std::string& name) override {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void set(const std::string& value, const std::string& name) override { values[name] = value; }
  void remove(const std::string& name) override { values.erase(name); }
  // Public so that a test can plant a secret directly under the name the code will ask for.
  std::map<std::string, std::string> values;
};

// The order of the members matters, as they are built from top to bottom: queue takes clock, store
// takes queue, and sessions takes the address of google.
struct SessionsBed {
  FakeGoogleServer google;
  FixedClock clock{dateFromSeconds(1'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  std::shared_ptr<SessionSecrets> secrets = std::make_shared<SessionSecrets>();
  GoogleSessions sessions{std::make_shared<HttpSession>(), GoogleEndpoints::at(google.base())};
  GoogleClient builtIn{"b.apps.googleusercontent.com", "built-in-secret"};

  // Returns the form of one forced refresh. Old requests are cleared so that the refresh is at
  // index 0, and invalidate drops a token cached by an earlier call, without which accessToken
  // could answer with no request at all.
  std::map<std::string, std::string> refreshForm(const std::string& account) {
    google.clearRequests();
    google.enqueue(200, R"({"access_token":"x"})");
    auto source = sessions.tokens(account, store, secrets, builtIn);
    source->invalidate();
    (void)source->accessToken();
    return google.requests().at(0).form();
  }
};

TEST(GoogleSessionsTest, OneSourceAndOneThrottlePerAccountUntilForgotten) {
  SessionsBed bed;
  const auto a = bed.sessions.tokens("a", bed.store, bed.secrets);
  EXPECT_EQ(a, bed.sessions.tokens("a", bed.store, bed.secrets));
  EXPECT_NE(a, bed.sessions.tokens("b", bed.store, bed.secrets));
  const auto t = bed.sessions.throttle("a");
  EXPECT_EQ(t, bed.sessions.throttle("a"));
  EXPECT_EQ(t->budget(), 3000);
  EXPECT_EQ(t->window(), 60);
  bed.sessions.forget("a");
  EXPECT_NE(a, bed.sessions.tokens("a", bed.store, bed.secrets));
  EXPECT_NE(t, bed.sessions.throttle("a"));

  // The connector's seed primes the shared source, so the first call needs no refresh.
  bed.sessions.hooks(bed.store, bed.secrets)
      .seed("c", GoogleSignInResult{"c@x.com", {}, "rt", "at", 3600});
  EXPECT_EQ(bed.sessions.tokens("c", bed.store, bed.secrets)->accessToken(), "at");
  EXPECT_EQ(bed.google.requestCount(), 0u);
}

TEST(GoogleSessionsTest, ClientIsResolvedAtEachRefresh) {
  SessionsBed bed;
  bed.secrets->values[Keychain::googleRefreshToken("a")] = "rt-a";
  // No Settings id: the built-in client with its secret.
  auto form = bed.refreshForm("a");
  EXPECT_EQ(form.at("client_id"), "b.apps.googleusercontent.com");
  EXPECT_EQ(form.at("client_secret"), "built-in-secret");
  EXPECT_EQ(form.at("refresh_token"), "rt-a");
  // A Settings id of spaces counts as absent.
  bed.store.updateSettings([](AppSettings& s) { s.googleClientId = "   "; });
  // The source is still the one made for "a" above, so a changed setting must reach it without
  // forget.
  EXPECT_EQ(bed.refreshForm("a").at("client_id"), "b.apps.googleusercontent.com");
  // A Settings id never takes the built-in secret; the keyring's goes with it.
  bed.store.updateSettings([](AppSettings& s) { s.googleClientId = " mine "; });
  form = bed.refreshForm("a");
  // The id from Settings is trimmed before it is sent: " mine " becomes "mine".
  EXPECT_EQ(form.at("client_id"), "mine");
  EXPECT_EQ(form.count("client_secret"), 0u);
  // The stored secret is also read at refresh time, so adding it now is enough for the next form
  // to carry it.
  bed.secrets->values[Keychain::googleClientSecret()] = "kept";
  EXPECT_EQ(bed.refreshForm("a").at("client_secret"), "kept");
}

}  // namespace
}  // namespace norl::google
