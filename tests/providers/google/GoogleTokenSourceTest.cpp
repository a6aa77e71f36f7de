#include "providers/google/GoogleTokenSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/google/GoogleAPI.h"
#include "providers/google/GoogleClient.h"
#include "providers/google/support/FakeGoogleServer.h"

namespace norl::google {
namespace {

using testing::FakeGoogleServer;
using testing::FakeResponse;

// A fixed clock that counts its reads: the source reads it under its lock just before a caller
// starts or joins a refresh, so a test can tell when every caller has got that far.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(Date start) : clock_(start) {}
  [[nodiscard]] Date now() const override {
    ++reads;
    return clock_.now();
  }
  void advance(double seconds) { clock_.advance(seconds); }
  mutable std::atomic<int> reads{0};

 private:
  FixedClock clock_;
};

struct SourceBed {
  FakeGoogleServer google;
  CountingClock clock{dateFromSeconds(1'000'000)};
  std::optional<std::string> refresh = "rt";
  std::optional<std::string> clientId = "cid";
  std::optional<std::string> secret;
  std::optional<SecretFailure> failure;
  std::vector<double> backoffs;  // the renewal's waits before another try; none is slept
  GoogleTokenSource source{
      "acct",
      std::make_shared<HttpSession>(),
      GoogleEndpoints::at(google.base()),
      GoogleTokenSource::Credentials{[this] { return clientId; }, [this] { return secret; },
                                     [this] { return refresh; }, [this] { return failure; }},
      clock,
      [this](double seconds, std::stop_token) { backoffs.push_back(seconds); }};
  size_t posts() const { return google.requestCount(); }
};

template <class F>
ProviderError tokenErrorOf(F&& f) {
  try {
    f();
  } catch (const ProviderError& e) {
    return e;
  }
  ADD_FAILURE() << "no ProviderError";
  return ProviderError::failed("none");
}

TEST(GoogleTokenSourceTest, ReusesATokenUntilSixtySecondsBeforeExpiry) {
  SourceBed bed;
  bed.google.enqueue(200, R"({"access_token":"a1","expires_in":120})");
  bed.google.enqueue(200, R"({"access_token":"a2"})");
  EXPECT_EQ(bed.source.accessToken(), "a1");
  bed.clock.advance(59);  // 61 s left
  EXPECT_EQ(bed.source.accessToken(), "a1");
  EXPECT_EQ(bed.posts(), 1u);
  bed.clock.advance(1);  // exactly 60 s left
  EXPECT_EQ(bed.source.accessToken(), "a2");
  bed.clock.advance(3600 - 61);  // without expires_in the token lives an hour
  EXPECT_EQ(bed.source.accessToken(), "a2");
  EXPECT_EQ(bed.posts(), 2u);
  const auto form = bed.google.requests().at(0).form();
  EXPECT_EQ(form,
            (std::map<std::string, std::string>{
                {"client_id", "cid"}, {"grant_type", "refresh_token"}, {"refresh_token", "rt"}}));
}

TEST(GoogleTokenSourceTest, InvalidateAndPrime) {
  SourceBed bed;
  bed.source.prime("primed", 7200);
  EXPECT_EQ(bed.source.accessToken(), "primed");
  EXPECT_EQ(bed.posts(), 0u);
  bed.source.invalidate();
  bed.secret = "";  // a present secret, even empty, is sent
  bed.google.enqueue(200, R"({"access_token":"fresh","refresh_token":"ignored"})");
  EXPECT_EQ(bed.source.accessToken(), "fresh");
  EXPECT_EQ(bed.google.requests().at(0).form().at("client_secret"), "");
}

TEST(GoogleTokenSourceTest, CallersAtOnceShareOneRefreshAndItsFailure) {
  for (const bool fails : {false, true}) {
    SourceBed bed;
    bed.source.prime("stale", 0);  // an expired token: each caller checks it against the clock
    bed.clock.reads = 0;
    std::promise<void> release;
    auto released = release.get_future().share();
    bed.google.setHandler([&](const auto&) -> std::optional<FakeResponse> {
      released.wait();  // hold the one POST until every caller is waiting
      return fails ? FakeResponse::json(R"({"error":"invalid_grant"})", 400)
                   : FakeResponse::json(R"({"access_token":"shared"})");
    });
    std::vector<std::thread> callers;
    std::vector<std::string> results(10);
    for (int i = 0; i < 10; ++i)
      callers.emplace_back([&, i] {
        try {
          results[i] = bed.source.accessToken();
        } catch (const ProviderError& e) {
          results[i] = e.what();
        }
      });
    // Once all ten have read the clock, all have joined the one refresh: a caller reads the clock
    // and takes the refresh in flight in one hold of the lock, and that refresh ends only after the
    // release.
    while (bed.clock.reads < 10) std::this_thread::yield();
    release.set_value();
    for (auto& t : callers) t.join();
    EXPECT_EQ(bed.posts(), 1u);
    for (const auto& r : results)
      EXPECT_EQ(r, fails ? "Needs sign-in: Google sign-in expired or was revoked" : "shared");
    if (fails) {
      bed.google.setHandler(
          [](const auto&) { return FakeResponse::json(R"({"access_token":"x"})"); });
      EXPECT_EQ(bed.source.accessToken(), "x");  // the next call starts a new refresh
      EXPECT_EQ(bed.posts(), 2u);
    }
  }
}

// The renewal is safe to repeat: Google's passing 5xx, or a connection lost before the answer,
// is tried again with the reads' backoff; one that lasts is told as Google's fault, never as a
// failed sign-in.
TEST(GoogleTokenSourceTest, APassingServerFaultIsTriedAgainAndNeverAskedToSignIn) {
  SourceBed bed;
  const auto internal = FakeResponse::json(R"({"error":"internal_failure"})", 500);
  bed.google.enqueue(FakeResponse::dropped());  // on a new connection: libcurl leaves it to Norl
  bed.google.enqueue(internal);
  bed.google.enqueue(200, R"({"access_token":"after"})");
  EXPECT_EQ(bed.source.accessToken(), "after");
  EXPECT_EQ(bed.posts(), 3u);
  ASSERT_EQ(bed.backoffs.size(), 2u);
  EXPECT_GE(bed.backoffs[1], 2);  // 2 s and up to one more

  bed.source.invalidate();
  bed.backoffs.clear();
  bed.google.setHandler([&](const auto&) { return internal; });
  const ProviderError lasting = tokenErrorOf([&] { (void)bed.source.accessToken(); });
  EXPECT_EQ(lasting, ProviderError::failed(
                         "Google could not renew access just now (HTTP 500); Norl will try again"));
  EXPECT_EQ(bed.backoffs.size(), static_cast<size_t>(GoogleAPI::kTransientRetries));
  EXPECT_EQ(bed.posts(), 3u + GoogleAPI::kTransientRetries + 1);
}

TEST(GoogleTokenSourceTest, MissingCredentialsNeedSignInBeforeAnyRequest) {
  SourceBed bed;
  bed.refresh.reset();
  LogCapture log;
  EXPECT_EQ(tokenErrorOf([&] { (void)bed.source.accessToken(); }),
            ProviderError::needsSignIn("No saved Google sign-in"));
  EXPECT_TRUE(
      log.contains("No Google refresh token read from the keyring for acct, status missing"));
  bed.failure = SecretFailure{-5, "locked"};
  EXPECT_EQ(tokenErrorOf([&] { (void)bed.source.accessToken(); }).message(),
            "Norl could not open the saved Google sign-in in the keyring (locked, -5)");
  bed.refresh = "rt";
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    bed.clientId = id;
    EXPECT_EQ(tokenErrorOf([&] { (void)bed.source.accessToken(); }),
              ProviderError::needsSignIn("No Google client id in Settings"));
  }
  EXPECT_EQ(bed.posts(), 0u);
  EXPECT_FALSE(log.contains("rt"));
}

TEST(GoogleClientResolveTest, SettingsIdWinsWithItsOwnSecretOnly) {
  const GoogleClient builtIn{"b.apps.googleusercontent.com", "built-in-secret"};
  EXPECT_EQ(GoogleClient::resolve("   ", "s", builtIn), builtIn);
  EXPECT_EQ(GoogleClient::resolve(std::nullopt, std::nullopt, builtIn), builtIn);
  EXPECT_EQ(GoogleClient::resolve(" mine ", std::nullopt, builtIn),
            (GoogleClient{"mine", std::nullopt}));
  EXPECT_EQ(GoogleClient::resolve("\tmine", "kept", std::nullopt), (GoogleClient{"mine", "kept"}));
  EXPECT_FALSE(GoogleClient::resolve(std::nullopt, "s", std::nullopt));
}

}  // namespace
}  // namespace norl::google
