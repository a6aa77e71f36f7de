/*
 * Checks the single steps of Google sign-in without a browser: building the consent URL, posting
 * the token form, reading the account from an ID token or the userinfo endpoint, and wording
 * errors. The network tests queue an answer on a local fake server before the call that consumes
 * it. Some then read the recorded request by its index, so the order of calls within a test
 * matters.
 */
#include "providers/google/GoogleOAuth.h"

#include <gtest/gtest.h>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/google/support/FakeGoogleServer.h"
#include "providers/mime/Base64.h"

namespace norl::google {
namespace {

using testing::FakeGoogleServer;

const std::string kClient = "123-abc.apps.googleusercontent.com";

// Builds a header.payload.signature token around the given claims. The first and last parts are
// fixed, so the identity cases that use it differ only in their payload.
std::string jwt(const std::string& payloadJson) {
  return mime::Base64::urlEncode(R"({"alg":"RS256"})") + "." +
         mime::Base64::urlEncode(payloadJson) + ".c2ln";
}

// Hands back the thrown error by value so that a case can compare it whole. When f throws nothing,
// the test is marked as failed and the error "none" is returned, which lets the remaining cases
// run.
template <class F>
ProviderError oauthErrorOf(F&& f) {
  try {
    f();
  } catch (const ProviderError& e) {
    return e;
  }
  ADD_FAILURE() << "no ProviderError";
  return ProviderError::failed("none");
}

TEST(GoogleOAuthTest, FormEncodeSortsKeysAndEncodesEverythingButUnreserved) {
  // The keys go in as grant_type, client_id and come out sorted. A blank becomes %20 and a real
  // plus %2B, so the two cannot be confused.
  EXPECT_EQ(GoogleOAuth::formEncode({{"grant_type", "refresh_token"}, {"client_id", "a b+/=&"}}),
            "client_id=a%20b%2B%2F%3D%26&grant_type=refresh_token");
  // Escaping works on bytes: the two UTF-8 bytes C3 A9 give %C3%A9, while - . _ ~ stay as they
  // are.
  EXPECT_EQ(GoogleOAuth::formEncode({{"k", "\xC3\xA9-._~"}}), "k=%C3%A9-._~");
  EXPECT_EQ(GoogleOAuth::formEncode({}), "");
}

TEST(GoogleOAuthTest, ConsentURLCarriesTheItemsInOrder) {
  GoogleEndpoints e = GoogleEndpoints::at("http://127.0.0.1:9");
  const std::string withHint =
      GoogleOAuth::authorizationURL(e, kClient, "http://127.0.0.1:5555", "CH", "ST", "me@x.com");
  // The URL is escaped less than the form body: ':' and '/' in redirect_uri and '@' in the hint
  // stay, and only the blanks between scopes turn into %20.
  EXPECT_EQ(withHint,
            "http://127.0.0.1:9/o/oauth2/v2/auth?client_id=" + kClient +
                "&redirect_uri=http://127.0.0.1:5555&response_type=code&scope=https://"
                "www.googleapis.com/auth/gmail.modify%20https://www.googleapis.com/auth/"
                "calendar.events%20https://www.googleapis.com/auth/"
                "calendar.calendarlist.readonly%20openid%20email%20profile&code_challenge=CH&"
                "code_challenge_method=S256&state=ST&access_type=offline&prompt=consent&"
                "login_hint=me@x.com");
  const std::string noHint =
      GoogleOAuth::authorizationURL(e, kClient, "http://127.0.0.1:5555", "CH", "ST", std::nullopt);
  EXPECT_EQ(noHint.find("login_hint"), std::string::npos);
  EXPECT_TRUE(noHint.ends_with("prompt=consent"));
  // An empty hint still writes the parameter; only nullopt leaves it out.
  EXPECT_TRUE(
      GoogleOAuth::authorizationURL(e, kClient, "r", "c", "s", "").ends_with("login_hint="));
}

struct TokenCase {
  const char* name;
  int status;
  std::string body;
  ProviderError expected;
};

TEST(GoogleOAuthTest, TokenEndpointFailuresMapToProviderErrors) {
  // The body is judged before the status: invalid_grant asks for a new sign-in even under 429, and
  // a description wins over the bare error code. Without a readable error, 429 becomes a rate
  // limit and 500 is named by its number. Status 200 alone is not success either: access_token
  // must be there, and expires_in, when given, must be a number.
  const std::vector<TokenCase> cases = {
      {"InvalidGrant400", 400, R"({"error":"invalid_grant","error_description":"Bad"})",
       ProviderError::needsSignIn("Google sign-in expired or was revoked")},
      {"InvalidGrant429", 429, R"({"error":"invalid_grant"})",
       ProviderError::needsSignIn("Google sign-in expired or was revoked")},
      {"Description", 400, R"({"error":"invalid_client","error_description":"Unknown client"})",
       ProviderError::failed("Google sign-in failed: Unknown client")},
      {"CodeOnly", 400, R"({"error":"invalid_client"})",
       ProviderError::failed("Google sign-in failed: invalid_client")},
      {"Html500", 500, "<html>oops</html>",
       ProviderError::failed("Google sign-in failed: HTTP 500")},
      {"Empty429", 429, "", ProviderError::rateLimited(30)},
      {"NoAccessToken", 200, R"({"expires_in":3600})",
       ProviderError::failed("Unexpected response from Google sign-in")},
      {"ExpiresAsString", 200, R"({"access_token":"a","expires_in":"3600"})",
       ProviderError::failed("Unexpected response from Google sign-in")},
  };
  FakeGoogleServer server;
  HttpSession session;
  const auto endpoints = GoogleEndpoints::at(server.base());
  for (const auto& c : cases) {
    server.enqueue(c.status, c.body);
    EXPECT_EQ(oauthErrorOf([&] {
                (void)GoogleOAuth::refresh("rt", kClient, std::nullopt, session, endpoints);
              }),
              c.expected)
        << c.name;
  }
}

TEST(GoogleOAuthTest, ExchangeSendsTheFormAndNeverLogsIt) {
  FakeGoogleServer server;
  HttpSession session;
  // The capture starts before the first call so that it covers both the accepted exchange and the
  // refused refresh.
  LogCapture log;
  // A null id_token and a left-out expires_in both count as absent, not as a malformed answer.
  server.enqueue(
      200, R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","id_token":null})");
  const auto r =
      GoogleOAuth::exchange("the-code", "the-verifier", "http://127.0.0.1:1", kClient,
                            std::string(""), session, GoogleEndpoints::at(server.base()));
  EXPECT_EQ(r.access_token, "at");
  EXPECT_EQ(r.refresh_token, "rt");
  EXPECT_FALSE(r.expires_in);
  EXPECT_FALSE(r.id_token);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/token");
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(req.header("authorization"));
  // An empty secret is still sent as "client_secret=", whereas the refresh below passes nullopt
  // and the key is left out. Here redirect_uri is escaped in full, unlike in the consent URL.
  EXPECT_EQ(req.body, "client_id=" + kClient +
                          "&client_secret=&code=the-code&code_verifier=the-verifier&grant_type="
                          "authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A1");

  server.enqueue(400, R"({"error":"invalid_grant"})");
  EXPECT_THROW((void)GoogleOAuth::refresh("rt-secret", kClient, std::nullopt, session,
                                          GoogleEndpoints::at(server.base())),
               ProviderError);
  EXPECT_EQ(server.requests().at(1).form().count("client_secret"), 0u);
  // "verifier" matches the value as well as the key code_verifier, so logging any part of that
  // form item fails the test.
  EXPECT_FALSE(log.contains("the-code") || log.contains("rt-secret") || log.contains("verifier"));
}

TEST(GoogleOAuthTest, IdentityFromIdTokenOnlyForThisClientAndAVerifiedAddress) {
  // Expands to a complete "aud" member without braces; each case splices it in as the last claim
  // and closes the object itself.
  const std::string aud = R"("aud":")" + kClient + R"(")";
  struct Case {
    const char* name;
    std::string token;
    std::optional<GoogleIdentity> expected;
  };
  const std::string good = R"({"email":"Me@Example.COM","email_verified":true,)" + aud + "}";
  // A token that cannot be used gives nullopt, never an exception. An "hd" of the wrong type is
  // dropped without losing the identity, but an email of the wrong type loses it. email_verified
  // may be true or the text "true". In RemainderOne, five characters leave one over after a group
  // of four, a length Base64 cannot have.
  const std::vector<Case> cases = {
      {"Good", jwt(good), GoogleIdentity{"me@example.com", std::nullopt}},
      {"HostedDomain", jwt(R"({"email":"a@b.org","hd":"b.org","email_verified":true,)" + aud + "}"),
       GoogleIdentity{"a@b.org", "b.org"}},
      {"NumericHd", jwt(R"({"email":"a@b.org","hd":5,"email_verified":true,)" + aud + "}"),
       GoogleIdentity{"a@b.org", std::nullopt}},
      {"VerifiedAsText", jwt(R"({"email":"a@b.org","email_verified":"true",)" + aud + "}"),
       GoogleIdentity{"a@b.org", std::nullopt}},
      {"OtherAudience",
       jwt(R"({"email":"a@b.org","email_verified":true,"aud":"evil.apps.googleusercontent.com"})"),
       std::nullopt},
      {"NoAudience", jwt(R"({"email":"a@b.org","email_verified":true})"), std::nullopt},
      {"Unverified", jwt(R"({"email":"a@b.org","email_verified":false,)" + aud + "}"),
       std::nullopt},
      {"NoEmail", jwt(R"({"email_verified":true,)" + aud + "}"), std::nullopt},
      {"NumericEmail", jwt(R"({"email":5,"email_verified":true,)" + aud + "}"), std::nullopt},
      {"NoDot", "abc", std::nullopt},
      {"NotBase64", "a.!!!.c", std::nullopt},
      {"NotJson", "a." + mime::Base64::urlEncode("nope") + ".c", std::nullopt},
      {"RemainderOne", "a.abcde.c", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GoogleOAuth::identity(c.token, kClient), c.expected) << c.name;
}

TEST(GoogleOAuthTest, UserInfoReadsTheAddressOrNothing) {
  FakeGoogleServer server;
  auto session = std::make_shared<HttpSession>();
  const auto endpoints = GoogleEndpoints::at(server.base());
  server.enqueue(200, R"({"email":"Who@X.com","hd":"x.com","sub":"1"})");
  EXPECT_EQ(GoogleOAuth::userInfo("at", session, endpoints),
            (GoogleIdentity{"who@x.com", "x.com"}));
  EXPECT_EQ(server.requests().at(0).path, "/v1/userinfo");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer at");
  // An answer without an address is an empty result, while the 500 below throws with the message
  // taken from the error body.
  server.enqueue(200, R"({"sub":"1"})");
  EXPECT_FALSE(GoogleOAuth::userInfo("at", session, endpoints));
  server.enqueue(500, R"({"error":{"message":"down"}})");
  EXPECT_EQ(oauthErrorOf([&] { (void)GoogleOAuth::userInfo("at", session, endpoints); }),
            ProviderError::failed("Google returned 500: down"));
}

TEST(GoogleOAuthTest, TimeoutMessageCountsWholeMinutesAndErrorCodesAreCleaned) {
  EXPECT_EQ(GoogleOAuth::timeoutMessage(300), "Sign-in timed out after 5 minutes");
  // Minutes are cut, not rounded: 90 / 60 gives 1.
  EXPECT_EQ(GoogleOAuth::timeoutMessage(90), "Sign-in timed out after 1 minutes");
  // CR, LF and ESC are dropped, while printable characters such as "[31m" and the blank stay, so
  // the code cannot break a line or start a terminal sequence.
  EXPECT_EQ(GoogleOAuth::displayableErrorCode("bad\r\nSet-Cookie:\x1b[31m x"),
            "badSet-Cookie:[31m x");
  // The length is capped: 500 characters come back as 64.
  EXPECT_EQ(GoogleOAuth::displayableErrorCode(std::string(500, 'e')), std::string(64, 'e'));
}

}  // namespace
}  // namespace norl::google
