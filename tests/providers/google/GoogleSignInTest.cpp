/*
 * Runs the whole sign-in over local sockets: signIn opens the consent URL through a played
 * browser, which calls the loopback receiver from its own thread, and the code it brings is
 * exchanged at a fake Google server. The browser thread writes to variables of the test, so it
 * must be joined before they are read. Further tests drive the receiver alone to check its
 * timeout, cancellation, connection limit and request parsing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/secrets/PKCE.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/google/GoogleAPI.h"
#include "providers/google/GoogleOAuth.h"
#include "providers/google/LoopbackReceiver.h"
#include "providers/google/support/FakeGoogleServer.h"
#include "providers/mime/Base64.h"

namespace norl::google {
namespace {

using testing::FakeGoogleServer;

const std::string kSignInClient = "123-abc.apps.googleusercontent.com";

// Sends raw bytes to the loopback port (in pieces when asked) and reads the whole answer.
std::string browse(int port, const std::vector<std::string>& pieces) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // "refused" is a marker, not something a server sends; tests compare with it to show that the
  // port is closed.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "refused";
  }
  // MSG_NOSIGNAL keeps a send to a connection the receiver has already closed from ending the test
  // process with SIGPIPE. A failed send is ignored because the answer read below is what counts.
  // The yield makes it likelier, though not certain, that the pieces arrive separately.
  for (const auto& p : pieces) {
    (void)!send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    std::this_thread::yield();
  }
  std::string answer;
  char buf[4096];
  pollfd pfd{fd, POLLIN, 0};
  // Reads until the receiver closes the connection, an error occurs or 5 s pass without data, so
  // the result may be empty or cut short.
  while (poll(&pfd, 1, 5000) > 0) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}
std::string get(int port, const std::string& target) {
  return browse(port, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
}

// Finds "&name=", so it cannot see the first parameter after '?', and the name must be present.
// The 2 covers '&' and '=': for "state" the value starts 7 characters after the match. For the
// last parameter the second find gives npos, which makes the count so large that substr takes the
// rest.
std::string paramOf(const std::string& url, const std::string& name) {
  const auto at = url.find("&" + name + "=");
  const auto start = at + name.size() + 2;
  return *text::percentDecode(url.substr(start, url.find('&', start) - start));
}

// Plays the owner's browser: given the consent URL, requests the redirect it chooses.
class PlayedBrowser final : public URLOpening {
 public:
  using Play = std::function<void(int port, const std::string& state, const std::string& url)>;
  explicit PlayedBrowser(Play play) : play_(std::move(play)) {}
  // Destroying a std::thread that is still joinable ends the program, so the destructor joins as
  // well. After finish the thread is no longer joinable and this does nothing.
  ~PlayedBrowser() override {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the browser has read every answer it asked for.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  void open(const std::string& url) override {
    ++opened;
    const std::string redirect = paramOf(url, "redirect_uri");
    const int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
    // port and url are copied because the thread outlives this call. Assigning over a thread that
    // has not been joined would end the program, so call finish before opening a second time.
    thread_ = std::thread([this, port, url] { play_(port, paramOf(url, "state"), url); });
  }
  int opened = 0;

 private:
  Play play_;
  std::thread thread_;
};

// The audience is kSignInClient and the address is marked verified, so the sign-in can take the
// email from the token without asking the userinfo endpoint.
std::string idToken(const std::string& email) {
  return "h." +
         mime::Base64::urlEncode(R"({"email":")" + email + R"(","email_verified":true,"aud":")" +
                                 kSignInClient + R"("})") +
         ".s";
}

struct SignInBed {
  FakeGoogleServer google;
  std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
  GoogleEndpoints endpoints = GoogleEndpoints::at(google.base());
  // The sign-in may return before the browser has read its page: the browser is waited for
  // before a test looks at what it read.
  GoogleSignInResult run(PlayedBrowser& browser, double timeout = 30) {
    // Both ways out join the browser: its play may still be writing to the test's variables when
    // signIn returns or throws.
    try {
      auto result = GoogleOAuth::signIn(kSignInClient, std::nullopt, session, endpoints,
                                        "hint@x.com", timeout, browser);
      browser.finish();
      return result;
    } catch (...) {
      browser.finish();
      throw;
    }
  }
};

TEST(GoogleSignInTest, GoodCodeIsExchangedAndTheListenerAnswersThenCloses) {
  SignInBed bed;
  // One answer is enough here, as the ID token already names the account.
  bed.google.enqueue(200,
                     R"({"access_token":"at","refresh_token":"rt","expires_in":1800,"id_token":")" +
                         idToken("Owner@X.com") + R"("})");
  int port = 0;
  std::string page, favicon;
  PlayedBrowser browser([&](int p, const std::string& state, const std::string&) {
    port = p;
    page = get(p, "/?state=" + state + "&code=4/abc&scope=email");
    favicon = get(p, "/favicon.ico");
  });
  const auto result = bed.run(browser);
  EXPECT_EQ(result.email, "owner@x.com");
  EXPECT_EQ(result.refreshToken, "rt");
  EXPECT_EQ(result.accessToken, "at");
  EXPECT_EQ(result.expiresIn, 1800);
  EXPECT_EQ(browser.opened, 1);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  // The header must state the exact size of the page, so a change to successPage means changing
  // both 275s.
  EXPECT_NE(page.find("Content-Length: 275\r\n"), std::string::npos);
  EXPECT_TRUE(page.ends_with(LoopbackReceiver::successPage));
  EXPECT_EQ(LoopbackReceiver::successPage.size(), 275u);
  // The favicon request races with the end of the sign-in: it may get a 404, find the port closed,
  // or be connected and then dropped without an answer.
  EXPECT_TRUE(favicon.starts_with("HTTP/1.1 404 Not Found") || favicon == "refused" ||
              favicon.empty());
  const auto form = bed.google.requests().at(0).form();
  EXPECT_EQ(form.at("code"), "4/abc");
  // The exchange must repeat the redirect_uri of the consent URL, including the port chosen for
  // this sign-in.
  EXPECT_EQ(form.at("redirect_uri"), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(form.at("code_verifier").size(), 64u);
  // The port is closed once the sign-in is over.
  EXPECT_EQ(get(port, "/?code=late"), "refused");
}

// Google's token endpoint for a Desktop-type client: the verifier must match the S256 challenge
// of the consent page the code was given on, and the client's secret must come along.
struct DesktopTokenEndpoint {
  // Guards challenges, which the browser's thread fills and the token handler reads.
  std::mutex mutex;
  std::map<std::string, std::string> challenges;  // code -> challenge
  std::string secret = "GOCSPX-desktop";
  static constexpr const char* kEveryScope =
      "https://www.googleapis.com/auth/gmail.modify "
      "https://www.googleapis.com/auth/calendar.events "
      "https://www.googleapis.com/auth/calendar.calendarlist.readonly openid "
      "https://www.googleapis.com/auth/userinfo.email";
  // Set without the lock, so a test must change it before the sign-in starts.
  std::string scope = kEveryScope;

  // The handler keeps a pointer to this object, so the endpoint must stay in place and alive for
  // every token request.
  explicit DesktopTokenEndpoint(FakeGoogleServer& google) {
    google.setHandler([this](
                          const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
      if (r.method != "POST" || r.path != "/token") return std::nullopt;
      auto form = r.form();
      std::lock_guard lock(mutex);
      // Indexing the form turns a missing field into an empty string, so a request without a code
      // or secret gets a 400 answer like one with a wrong value.
      const auto challenge = challenges.find(form["code"]);
      if (challenge == challenges.end() ||
          PKCE::challengeFor(form["code_verifier"]) != challenge->second)
        return testing::FakeResponse::json(
            R"({"error":"invalid_grant","error_description":"Bad Request"})", 400);
      // Checked after the verifier, so the "client_secret is missing." answer also shows that the
      // challenge matched.
      if (form["client_secret"] != secret)
        return testing::FakeResponse::json(
            R"({"error":"invalid_request","error_description":"client_secret is missing."})", 400);
      return testing::FakeResponse::json(nlohmann::json{
          {"access_token", "at"},
          {"refresh_token", "rt"},
          {"expires_in", 3599},
          {"scope", scope},
          {"id_token",
           idToken("owner@x.com")}}.dump());
    });
  }
  // The owner's browser: consents and follows the redirect with a fresh code.
  PlayedBrowser::Play consent() {
    return [this](int p, const std::string& state, const std::string& url) {
      {
        // The challenge is stored before the redirect is requested, because the exchange may
        // follow at once. The inner block releases the lock first, so the token handler can take
        // it while get still waits for its page.
        std::lock_guard lock(mutex);
        challenges["4/code"] = paramOf(url, "code_challenge");
      }
      get(p, "/?state=" + state + "&code=4/code");
    };
  }
};

TEST(GoogleSignInTest, ADesktopClientSignsInWithItsSecretAndEveryScopeGranted) {
  struct Row {
    const char* name;
    std::optional<std::string> secret;
    std::string scope;
    std::string failure;
  };
  const std::string all = DesktopTokenEndpoint::kEveryScope;
  // An empty failure means the sign-in must succeed. In the last three rows the token request
  // itself succeeds, and the sign-in fails on the scope list in the answer. Only Gmail and
  // Calendar are named as not granted: the Gmail row also lacks the email scope, yet its message
  // does not mention it.
  const std::vector<Row> rows = {
      {"secret and every scope", "GOCSPX-desktop", all, ""},
      {"no secret", std::nullopt, all, "Google sign-in failed: client_secret is missing."},
      {"Gmail left out", "GOCSPX-desktop",
       "https://www.googleapis.com/auth/calendar.events "
       "https://www.googleapis.com/auth/calendar.calendarlist.readonly openid",
       "Google did not grant access to Gmail. Sign in again and allow Norl to use it."},
      {"Calendar left out", "GOCSPX-desktop", "https://www.googleapis.com/auth/gmail.modify email",
       "Google did not grant access to Google Calendar. Sign in again and allow Norl to use it."},
      {"neither", "GOCSPX-desktop", "openid email",
       "Google did not grant access to Gmail and Google Calendar. Sign in again and allow Norl "
       "to use it."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignInBed bed;
    DesktopTokenEndpoint endpoint(bed.google);
    endpoint.scope = row.scope;
    PlayedBrowser browser(endpoint.consent());
    try {
      // Calls signIn directly because the secret varies and no hint is given, so both branches
      // have to call finish themselves.
      const auto result = GoogleOAuth::signIn(kSignInClient, row.secret, bed.session, bed.endpoints,
                                              std::nullopt, 30, browser);
      browser.finish();
      // Also catches a row that signs in although a failure was expected.
      EXPECT_EQ(row.failure, "");
      EXPECT_EQ(result.email, "owner@x.com");
    } catch (const ProviderError& e) {
      browser.finish();
      EXPECT_EQ(e.message(), row.failure);
      // A scope left out is mended by signing in again, hence needsSignIn; the row without a
      // secret is checked by its message alone.
      if (row.secret) EXPECT_EQ(e.code(), ProviderErrorCase::needsSignIn);
    }
  }
}

TEST(GoogleSignInTest, StateIsCheckedBeforeTheErrorAndErrorsAreCleaned) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& state)> target;
    std::string message;
  };
  // A wrong or absent state hides any error that came with it, so a request not belonging to this
  // sign-in cannot choose the message. Escapes are decoded before cleaning: "server_error%0D%0Ax"
  // loses its CR and LF and reads "server_errorx". "&code" without '=' is an empty code and is
  // still exchanged. When state appears twice the last value counts, so "OTHER" fails.
  const std::vector<Case> cases = {
      {"WrongState", [](auto&) { return "/?state=WRONG&code=c"; },
       "Sign-in answer did not match, try again"},
      {"ErrorWithWrongState", [](auto&) { return "/?state=WRONG&error=access_denied"; },
       "Sign-in answer did not match, try again"},
      {"ErrorWithoutState", [](auto&) { return "/?error=Anything%20you%20like"; },
       "Sign-in answer did not match, try again"},
      {"Declined", [](auto& s) { return "/?error=access_denied&state=" + s; },
       "Sign-in was cancelled"},
      {"OtherError", [](auto& s) { return "/?error=server_error%0D%0Ax&state=" + s; },
       "Google sign-in failed: server_errorx"},
      {"EmptyCodeIsExchanged", [](auto& s) { return "/?state=" + s + "&code"; }, ""},
      {"LastStateCounts", [](auto& s) { return "/?state=" + s + "&state=OTHER&code=c"; },
       "Sign-in answer did not match, try again"},
  };
  for (const auto& c : cases) {
    SignInBed bed;
    // Queued for each case, though only one that passes the state and error checks gets as far as
    // using it.
    bed.google.enqueue(200, R"({"access_token":"at","refresh_token":"rt","id_token":")" +
                                idToken("a@b.c") + R"("})");
    PlayedBrowser browser(
        [&](int p, const std::string& state, const std::string&) { get(p, c.target(state)); });
    try {
      const auto r = bed.run(browser);
      EXPECT_TRUE(c.message.empty()) << c.name << " signed in as " << r.email;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

TEST(GoogleSignInTest, OtherRequestsGet404AndTheSignInKeepsWaiting) {
  SignInBed bed;
  // The order matters: the token answer is taken first, and since it holds no ID token, the second
  // goes to the userinfo request.
  bed.google.enqueue(200, R"({"access_token":"at","refresh_token":"rt"})");
  bed.google.enqueue(200, R"({"email":"From@UserInfo.com"})");
  std::vector<std::string> answers;
  PlayedBrowser browser([&](int p, const std::string& state, const std::string&) {
    // These three requests carry the right state and each break one rule: no code or error, a
    // method other than GET, a path other than the root. None of them may end the wait.
    answers.push_back(get(p, "/?state=" + state));  // neither code nor error
    answers.push_back(browse(p, {"POST /?code=c&state=" + state + " HTTP/1.1\r\n\r\n"}));
    answers.push_back(get(p, "/other?code=c&state=" + state));
    // A head over several segments, ended by LF LF.
    answers.push_back(browse(p, {"GET /?code=c&st", "ate=" + state + " HTTP/1.1\n", "\n"}));
  });
  const auto result = bed.run(browser);
  EXPECT_EQ(result.email, "from@userinfo.com");  // no ID token: the userinfo endpoint names it
  // The token answer gave no expires_in, so an hour is assumed.
  EXPECT_EQ(result.expiresIn, 3600);
  ASSERT_EQ(answers.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 404 Not Found")) << i << answers[i];
  EXPECT_TRUE(answers[3].starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(bed.google.requests().at(1).path, "/v1/userinfo");
}

TEST(GoogleSignInTest, MissingRefreshTokenOrEmailFailsAndClosesThePort) {
  struct Case {
    std::vector<std::string> answers;
    std::string message;
  };
  // The first case needs one answer, since the sign-in stops at the missing refresh token. In the
  // second the ID token has no dots and cannot be read, so userinfo is asked, and that answer has
  // no address either.
  const std::vector<Case> cases = {
      {{R"({"access_token":"at"})"}, "Google did not grant offline access"},
      {{R"({"access_token":"at","refresh_token":"rt","id_token":")" +
            mime::Base64::urlEncode("{}") + R"("})",
        R"({"sub":"1"})"},
       "Google did not return the account email"},
  };
  for (const auto& c : cases) {
    SignInBed bed;
    for (const auto& a : c.answers) bed.google.enqueue(200, a);
    int port = 0;
    PlayedBrowser browser([&](int p, const std::string& state, const std::string&) {
      port = p;
      get(p, "/?code=c&state=" + state);
    });
    try {
      (void)bed.run(browser);
      ADD_FAILURE() << "signed in";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The port must be closed after a failure too, not only after a good sign-in.
    EXPECT_EQ(get(port, "/?code=again"), "refused");
  }
}

TEST(GoogleSignInTest, ReceiverOutcomesTimeOutAndCancellation) {
  {
    LoopbackReceiver early;
    // get has finished reading before waitForCallback is called, so the receiver must answer
    // without a waiter and keep the callback for later.
    const int port = early.start();
    (void)get(port, "/?code=c&state=s");  // arrives before anyone waits
    EXPECT_EQ(early.waitForCallback(5).at("code"), "c");
  }
  {
    LoopbackReceiver idle;
    (void)idle.start();
    LogCapture log;
    try {
      (void)idle.waitForCallback(0.05);
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      // The wait is 0.05 s, and whole minutes are cut to 0.
      EXPECT_EQ(e.message(), "Sign-in timed out after 0 minutes");
    }
    EXPECT_TRUE(log.contains("Google sign-in timed out"));
  }
  {
    LoopbackReceiver cancelled;
    (void)cancelled.start();
    std::stop_source stop;
    // Stopped before the wait begins, so the wait must look at the token's state and not only
    // react to a later request. Cancelling has its own exception type, which keeps it apart from a
    // failure.
    stop.request_stop();
    EXPECT_THROW((void)cancelled.waitForCallback(30, stop.get_token()), SignInCancelled);
  }
  // Two receivers at once get ports of their own.
  LoopbackReceiver a, b;
  EXPECT_NE(a.start(), b.start());
}

// 32 idle local connections made every sign-in time out: now the oldest idle one makes room for
// the browser's redirect, and one that sends nothing before its deadline is closed.
TEST(GoogleSignInTest, IdleConnectionsNeitherFillTheReceiverNorStay) {
  // Connects and sends nothing; the caller owns the descriptor and must close it.
  auto open = [](int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // True when the receiver closed the connection (waiting at most 5 s, for a failing test only).
  auto closedByReceiver = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // recv returns 0 only when the other side has closed in an orderly way; data, an error or a
    // poll timeout all give false.
    return poll(&p, 1, 5000) > 0 && recv(fd, &c, 1, 0) == 0;
  };
  {
    LoopbackReceiver receiver;
    const int port = receiver.start();
    std::vector<int> idle;
    // Opens eight more than the limit, so connections are already being dropped before the browser
    // comes. idle.front() is the oldest and so must be among those closed.
    for (size_t i = 0; i < LoopbackReceiver::kMaxConnections + 8; ++i) idle.push_back(open(port));
    EXPECT_TRUE(get(port, "/?code=c&state=s").starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(receiver.waitForCallback(5).at("code"), "c");
    EXPECT_TRUE(closedByReceiver(idle.front()));
    for (const int fd : idle) close(fd);
  }
  // With a limit of 0 the deadline is due as soon as a connection is made, so the test need not
  // wait for a real one.
  LoopbackReceiver hurried(0);
  const int fd = open(hurried.start());
  EXPECT_TRUE(closedByReceiver(fd));
  close(fd);
}

TEST(GoogleSignInTest, ParseCallbackTakesOnlyAGetOfTheRoot) {
  EXPECT_TRUE(LoopbackReceiver::parseCallback("GET /?code=1 HTTP/1.1\r\n"));
  // A target with no path at all counts as the root.
  EXPECT_TRUE(LoopbackReceiver::parseCallback("GET ?error=x HTTP/1.1\r\n"));
  // Unlike in form decoding, a plus stays a plus: turning it into a blank would alter a code that
  // contains one.
  EXPECT_EQ(LoopbackReceiver::parseCallback("GET /?code=a+b&x HTTP/1.1")->at("code"), "a+b");
  EXPECT_EQ(LoopbackReceiver::parseCallback("GET /?code=1&x HTTP/1.1")->at("x"), "");
  // Refused in turn: a method in lower case, a line without a target, a path other than the root,
  // and a query with neither code nor error.
  EXPECT_FALSE(LoopbackReceiver::parseCallback("get /?code=1 HTTP/1.1"));
  EXPECT_FALSE(LoopbackReceiver::parseCallback("GET"));
  EXPECT_FALSE(LoopbackReceiver::parseCallback("GET /cb?code=1 HTTP/1.1"));
  EXPECT_FALSE(LoopbackReceiver::parseCallback("GET /?state=1 HTTP/1.1"));
  // An over-long head without a blank line is still answered.
  LoopbackReceiver r;
  const int port = r.start();
  // The 20000 letters hold no line end, so the receiver cannot wait for the head to finish before
  // it answers.
  EXPECT_TRUE(browse(port, {"GET /x" + std::string(20000, 'a')}).starts_with("HTTP/1.1 404"));
}

}  // namespace
}  // namespace norl::google
