/*
 * Runs the relay inside the test process, with string streams in place of standard input and
 * output and a fake HTTP server in place of Norl. The table of status cases fixes what one input
 * line and one HTTP answer turn into on the two outputs. The tests after it cover what a single
 * exchange cannot show: order over several lines, headers, who owns the listening socket, size and
 * time limits, a departing client and unusable addresses. Messages for the client go to out and
 * diagnostics to err, and the two are compared separately because a client parses out as protocol.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <sstream>
#include <vector>

#include "relay/Relay.h"
#include "relay/support/FakeHttpServer.h"

namespace norl::relay {
namespace {

using nlohmann::json;
using test::FakeHttpServer;

constexpr const char* kRequest = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
constexpr const char* kNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The status starts at -1, which differs from both statuses these tests expect, 0 and 64.
struct Captured {
  int exitStatus = -1;
  std::string out, err;
};

// Runs the relay to the end of the input and returns what it wrote. The callbacks append, so text
// written in several pieces is compared as a whole. They refer to the local result, which works
// because runRelay has finished with them before this function returns. The third member of
// RelayOutput, which reports a departed client, is left at its default.
Captured relay(const std::map<std::string, std::string>& env, const std::string& input,
               const Timeouts& timeouts = {}, const HttpClient::Sockets& sockets = {}) {
  Captured captured;
  std::istringstream in(input);
  const RelayOutput output{[&](std::string_view text) { captured.out.append(text); },
                           [&](std::string_view text) { captured.err.append(text); }};
  captured.exitStatus = runRelay(env, in, output, timeouts, sockets);
  return captured;
}

// Expected text is built with the relay's own errorAnswer, so these tests check which id and
// message are chosen, not the layout of the JSON.
std::string errorLine(const json& id, const std::string& message) {
  return errorAnswer(id, message) + "\n";
}

// What one answer of the agent server becomes on the relay's two outputs.
struct StatusCase {
  // Also becomes part of the generated test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  // Sent without a line end, so each case also relies on the last line being handled at the end of
  // input.
  const char* line;
  FakeHttpServer::Answer answer;
  // Compared exactly. Empty means that the client must get nothing at all, not even a blank line,
  // as for an empty 200 body or a 202.
  std::string out;
  // Filled for a failure even where no answer is due: a refused notification, or a request whose
  // id is null, leaves out empty but is still logged.
  std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(AnswerStatus, IsRelayedAsTheTableSays) {
  const StatusCase& c = GetParam();
  FakeHttpServer server;
  server.script(c.answer);
  const Captured got = relay({{"NORL_URL", server.url()}, {"NORL_TOKEN", "norl_cc_t"}}, c.line);
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
  // Exactly one request: a refused or failed message is not sent again, and even a line that is
  // not valid JSON is passed on for the server to judge.
  ASSERT_EQ(server.requests().size(), 1u);
}

// U+FFFD in UTF-8, expected in place of a byte that is not valid UTF-8, since JSON text must be
// valid Unicode.
const std::string kReplacement = "\xEF\xBF\xBD";

// Output is one message per line, so line breaks inside a body are removed while its spaces stay:
// "{\r\n  \"jsonrpc\"" becomes "{  \"jsonrpc\"". An event stream instead gives one line per event.
// In the refused batch of five, the requests with ids 1 and "b" get errors, the notification and
// the response with id 9 get none, and the bare 5, which is no message, gets an error with a null
// id. A batch holding only notifications produces no output, not an empty array.
INSTANTIATE_TEST_SUITE_P(
    Relay, AnswerStatus,
    testing::Values(
        StatusCase{"ok",
                   kRequest,
                   {200, "application/json", R"({"jsonrpc":"2.0","id":7})"},
                   "{\"jsonrpc\":\"2.0\",\"id\":7}\n",
                   ""},
        StatusCase{"okIndentedBodyBecomesOneLine",
                   kRequest,
                   {200, "application/json", "{\r\n  \"jsonrpc\": \"2.0\",\n  \"id\": 7\n}\n"},
                   "{  \"jsonrpc\": \"2.0\",  \"id\": 7}\n",
                   ""},
        StatusCase{"okEmptyBodyWritesNothing", kRequest, {200, "application/json", ""}, "", ""},
        StatusCase{"okBatchAnswerIsOneLine",
                   R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
                   {200, "application/json", "[{\"id\":1},\n{\"id\":2}]"},
                   "[{\"id\":1},{\"id\":2}]\n",
                   ""},
        StatusCase{"okEventStreamGivesEachMessage",
                   kRequest,
                   {200, "text/event-stream",
                    "event: message\ndata: {\"method\":\"notifications/message\"}\n\n"
                    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n"},
                   "{\"method\":\"notifications/message\"}\n"
                   "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n",
                   ""},
        StatusCase{"acceptedRequestWritesNothing", kRequest, {202, "", ""}, "", ""},
        StatusCase{"acceptedNotification", kNotification, {202, "", ""}, "", ""},
        StatusCase{
            "refusedToken",
            kRequest,
            {401, "text/plain", "A valid bearer token is required", {"WWW-Authenticate: Bearer"}},
            errorLine(7, "Norl refused the token. Create a new one in Norl's Settings."),
            "norl-mcp-relay: Norl refused the token (401)\n"},
        StatusCase{"refusedNotificationOnlyLogs",
                   kNotification,
                   {401, "text/plain", "A valid bearer token is required"},
                   "",
                   "norl-mcp-relay: Norl refused the token (401)\n"},
        StatusCase{"serverError",
                   kRequest,
                   {500, "text/plain", "database is locked"},
                   errorLine(7, "Norl answered HTTP 500: database is locked"),
                   "norl-mcp-relay: HTTP 500: database is locked\n"},
        StatusCase{"serverErrorForNullIdOnlyLogs",
                   R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                   {500, "text/plain", "boom"},
                   "",
                   "norl-mcp-relay: HTTP 500: boom\n"},
        StatusCase{"invalidUtf8InBodyIsReplaced",
                   kRequest,
                   {403, "text/plain", "bad \xFF host"},
                   errorLine(7, "Norl answered HTTP 403: bad " + kReplacement + " host"),
                   "norl-mcp-relay: HTTP 403: bad " + kReplacement + " host\n"},
        StatusCase{"refusedBatchAnswersEachRequestInIt",
                   R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"},)"
                   R"({"jsonrpc":"2.0","id":"b","method":"tools/list"},{"id":9,"result":{}},5])",
                   {401, "text/plain", "A valid bearer token is required"},
                   json::array({json::parse(errorAnswer(1,
                                                        "Norl refused the token. Create a new "
                                                        "one in Norl's Settings.")),
                                json::parse(errorAnswer("b",
                                                        "Norl refused the token. Create a "
                                                        "new one in Norl's Settings.")),
                                json::parse(errorAnswer(nullptr,
                                                        "Norl refused the token. Create "
                                                        "a new one in Norl's Settings."))})
                           .dump() +
                       "\n",
                   "norl-mcp-relay: Norl refused the token (401)\n"},
        StatusCase{"batchOfNotificationsGetsNothing",
                   R"([{"jsonrpc":"2.0","method":"n"}])",
                   {500, "text/plain", "boom"},
                   "",
                   "norl-mcp-relay: HTTP 500: boom\n"},
        StatusCase{"unreadableLineGetsANullId",
                   "{id: 1, method: ping}",
                   {500, "text/plain", "boom"},
                   errorLine(nullptr, "Norl answered HTTP 500: boom"),
                   "norl-mcp-relay: HTTP 500: boom\n"},
        StatusCase{"redirectIsNotFollowed",
                   kRequest,
                   {307, "text/plain", "", {"Location: https://elsewhere.example.test/mcp"}},
                   errorLine(7, "Norl answered HTTP 307: "),
                   "norl-mcp-relay: HTTP 307: \n"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(Relay, PostsEachTrimmedLineUnchangedWithTheTokenAndMcpHeaders) {
  FakeHttpServer server;
  // One answer for each of the two messages in the input; the blank lines between them must not
  // use one up.
  server.script({200, "application/json", R"({"id":1})"});
  server.script({202, "", ""});
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const Captured got = relay({{"NORL_URL", server.url()}, {"NORL_TOKEN", "norl_cc_secret"}},
                             " \t" + request + "\r\n\n   \t\n" + kNotification);
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.out, "{\"id\":1}\n");
  EXPECT_EQ(got.err, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);  // the blank lines were not sent
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/mcp");
  // Spaces, the tab and the carriage return around the line are gone, but the text between is byte
  // for byte the client's, not parsed and written again.
  EXPECT_EQ(requests[0].body, request);
  EXPECT_EQ(requests[1].body, kNotification);
  // Both requests must carry the same headers, so the token is not limited to the first one. Names
  // are looked up in lower case, and at() throws when a header is missing, which fails the test.
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer norl_cc_secret");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.headers.count("expect"), 0u);
    EXPECT_EQ(r.headers.count("cookie"), 0u);
  }
}

TEST(Relay, WithoutTokenWarnsOnceAndSendsNoAuthorization) {
  FakeHttpServer server;
  server.script({401, "text/plain", "A valid bearer token is required"});
  server.script({401, "text/plain", "A valid bearer token is required"});
  // An empty NORL_TOKEN is treated like one that is not set. The relay still starts and sends, so
  // the client gets a proper error for each request.
  const Captured got = relay({{"NORL_URL", server.url()}, {"NORL_TOKEN", ""}},
                             std::string(kRequest) + "\n" + kRequest + "\n");
  EXPECT_EQ(got.err,
            "norl-mcp-relay: NORL_TOKEN is not set; Norl will refuse every request\n"
            "norl-mcp-relay: Norl refused the token (401)\n"
            "norl-mcp-relay: Norl refused the token (401)\n");
  const std::string tokenError =
      errorLine(7, "Norl refused the token. Create a new one in Norl's Settings.");
  EXPECT_EQ(got.out, tokenError + tokenError);
  for (const auto& r : server.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);
}

TEST(Relay, AnswersInTheOrderOfTheLinesAndLargeBodiesGoOutWhole) {
  FakeHttpServer server;
  // About 200 kB in one line, to show that neither reading nor sending cuts a message that is long
  // but within the limit.
  const std::string big = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"text":")" +
                          std::string(200000, 'x') + "\"}}";
  server.script({200, "application/json", R"({"id":1})"});
  // The failure sits in the middle, so the test also shows that an error neither stops the relay
  // nor changes places with the answers around it.
  server.script({500, "text/plain", "no"});
  server.script({200, "application/json", R"({"id":3})"});
  const Captured got =
      relay({{"NORL_URL", server.url()}, {"NORL_TOKEN", "t"}}, R"({"id":1,"method":"a"})"
                                                               "\n" +
                                                                   big +
                                                                   "\n"
                                                                   R"({"id":3,"method":"c"})"
                                                                   "\n");
  EXPECT_EQ(got.out, "{\"id\":1}\n" + errorLine(2, "Norl answered HTTP 500: no") + "{\"id\":3}\n");
  // Must be an ASSERT, since the next line indexes the second request.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[1].body, big);
}

TEST(Relay, NothingListeningGivesTheNotReachableAnswerForRequestsOnly) {
  test::RefusingPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/mcp";
  const Captured got =
      relay({{"NORL_URL", url}, {"NORL_TOKEN", "t"}},
            std::string(kRequest) + "\n" + R"({"jsonrpc":"2.0","id":null,"method":"ping"})" + "\n" +
                kNotification + "\n");
  // Failing to reach Norl is reported message by message; it does not change the exit status.
  EXPECT_EQ(got.exitStatus, 0);
  // Three lines are sent but just one answer is expected: the request with id 7. The null id and
  // the notification get none.
  EXPECT_EQ(got.out, errorLine(7, "Norl is not reachable at " + url +
                                      ". Is the app running with the agent server on?"));
  // One "request failed" line per line sent, whatever the line was.
  size_t failures = 0;
  // Counts by searching again from one character past the last match. Just the fixed start of the
  // message is matched, so the cause that follows it may vary.
  for (size_t at = got.err.find("norl-mcp-relay: request failed: "); at != std::string::npos;
       at = got.err.find("norl-mcp-relay: request failed: ", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 3u) << got.err;
}

// This computer's socket tables as another user on it would see its own listener: every socket
// owned by user `uid`.
SocketTable tablesOwnedBy(uid_t uid) {
  // Starts from the live tables, so the addresses and ports are those of the real connection and
  // nothing but the owner is false.
  SocketTable real = SocketTable::read();
  auto rewrite = [uid](const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    // The first line holds the column titles and must keep its words; the flag drops after one
    // pass.
    for (bool heading = true; std::getline(in, line); heading = false) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      // The eighth field is the owner's uid, as in Linux's /proc/net/tcp. Shorter lines are left
      // alone, so the index stays in range.
      if (!heading && f.size() > 7) f[7] = std::to_string(uid);
      // Column padding is not kept: the fields come out separated by single spaces, with one more
      // at the end of the line.
      for (const auto& w : f) out += w + " ";
      out += "\n";
    }
    return out;
  };
  return {rewrite(real.v4), rewrite(real.v6)};
}

// Another user took the port first: the token never reaches its listener, and the answer says
// whose it is rather than blaming Norl.
TEST(Relay, TheTokenGoesOnlyToAListenerOfThisUser) {
  FakeHttpServer server;
  // More answers than the one request that should arrive, so a request sent by mistake would be
  // answered and show up in the output.
  server.script({200, "application/json", R"({"jsonrpc":"2.0","id":7,"result":{}})"});
  server.script({200, "application/json", R"({"jsonrpc":"2.0","id":7,"result":{}})"});
  const std::map<std::string, std::string> env{{"NORL_URL", server.url()}, {"NORL_TOKEN", "t"}};
  const std::string refused =
      errorLine(7, "The program listening at " + server.url() +
                       " belongs to another user of this computer, not to Norl; the token was "
                       "not sent");
  // Any uid other than this process's own will do; the user need not exist, because the number is
  // just compared and printed.
  const uid_t other = ::getuid() + 1;
  Captured got = relay(env, std::string(kRequest) + "\n", {}, [&] { return tablesOwnedBy(other); });
  EXPECT_EQ(got.out, refused);
  // The log names the uid, while the answer to the client says only that it is another user.
  EXPECT_NE(got.err.find("belongs to user " + std::to_string(other)), std::string::npos) << got.err;
  // Tables that do not show the connection at all: refused the same.
  got = relay(env, std::string(kRequest) + "\n", {}, [] { return SocketTable{}; });
  EXPECT_EQ(got.out, refused);
  // Checked before the last run, which does send a request: afterwards an earlier leak could not
  // be told from it.
  EXPECT_TRUE(server.requests().empty());
  // This user's own listener, from the real tables.
  got = relay(env, std::string(kRequest) + "\n");
  EXPECT_EQ(got.out, "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Relay, AnAnswerPastTheLimitIsDroppedAndReported) {
  FakeHttpServer server;
  // One byte past the limit, the smallest body that must be refused.
  server.script({200, "application/json", std::string(kMaxAnswerBytes + 1, ' ')});
  // The next request must still get its own answer, so what is left of the dropped body must not
  // be taken for it.
  server.script({200, "application/json", R"({"jsonrpc":"2.0","id":8})"});
  const Captured got =
      relay({{"NORL_URL", server.url()}, {"NORL_TOKEN", "t"}},
            std::string(kRequest) + "\n" + R"({"jsonrpc":"2.0","id":8,"method":"ping"})" + "\n");
  const std::string limit = std::to_string(kMaxAnswerBytes);
  EXPECT_EQ(got.out,
            errorLine(7, "Norl's answer is larger than the relay reads (" + limit + " bytes)") +
                "{\"jsonrpc\":\"2.0\",\"id\":8}\n");
  EXPECT_EQ(got.err,
            "norl-mcp-relay: Norl's answer is larger than " + limit + " bytes; it was dropped\n");
}

TEST(Relay, ASilentServerTimesOut) {
  FakeHttpServer server;
  FakeHttpServer::Answer silent;
  silent.hang = true;
  server.script(silent);
  Timeouts quick;
  // Shortens just the idle limit, so the test takes about a second; the other time-outs keep their
  // defaults.
  quick.idle = std::chrono::seconds(1);
  const Captured got = relay({{"NORL_URL", server.url()}, {"NORL_TOKEN", "t"}}, kRequest, quick);

  // Norl was reached and did not answer: said so, not that it is absent.
  EXPECT_EQ(got.out, errorLine(7, "Norl did not answer in time at " + server.url() +
                                      ". It may be busy; try again."));
  EXPECT_EQ(got.err, "norl-mcp-relay: request failed: The request timed out.\n");
}

// The client went away while a request hangs: the relay ends within a second or so, not at the
// request's time-out, and relays nothing more.
TEST(Relay, EndsWhenItsClientGoesAwayDuringARequest) {
  FakeHttpServer server;
  FakeHttpServer::Answer silent;
  silent.hang = true;
  server.script(silent);
  // Set by the helper thread and read through the relay's third callback, hence atomic.
  std::atomic<bool> gone = false;
  std::string out, err;
  // Two requests, so the test can tell dropping the current one from ending altogether: the second
  // must never be sent.
  std::istringstream in(std::string(kRequest) + "\n" + kRequest + "\n");
  const RelayOutput output{[&](std::string_view text) { out.append(text); },
                           [&](std::string_view text) { err.append(text); },
                           [&] { return gone.load(); }};
  // Waits until the server has seen the request, so the client leaves while the answer is pending
  // and not before anything was sent.
  std::thread leave([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gone = true;
  });
  const int status = runRelay({{"NORL_URL", server.url()}, {"NORL_TOKEN", "t"}}, in, output);
  // Joined before the checks and before the locals it refers to go away; destroying a thread that
  // is still joinable would end the program.
  leave.join();
  // A client that leaves is a normal end, so the status is 0, and the pending request gets no
  // error answer because nobody is there to read it.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(err, "norl-mcp-relay: the client went away; the request was dropped\n");
}

TEST(Relay, UnusableEndpointEndsWithStatus64BeforeReadingInput) {
  struct Case {
    const char* url;
    const char* err;
  };
  // The first has a scheme the relay does not take, the second has none, and the third would carry
  // the token in plain text to another machine.
  const Case cases[] = {
      {"ftp://127.0.0.1/mcp", "norl-mcp-relay: NORL_URL is not a URL: ftp://127.0.0.1/mcp\n"},
      {"127.0.0.1:4317/mcp", "norl-mcp-relay: NORL_URL is not a URL: 127.0.0.1:4317/mcp\n"},
      {"http://192.0.2.7:4317/mcp",
       "norl-mcp-relay: NORL_URL must use https unless it points to this computer: "
       "http://192.0.2.7:4317/mcp\n"},
  };
  for (const Case& c : cases) {
    // No token either: the warning must not appear for an unusable endpoint.
    std::istringstream in(kRequest);
    std::string out, err;
    const RelayOutput output{[&](std::string_view t) { out.append(t); },
                             [&](std::string_view t) { err.append(t); }};
    EXPECT_EQ(runRelay({{"NORL_URL", c.url}}, in, output), 64) << c.url;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
    // The input has no line end, so reading it would reach the end of the stream and tellg() would
    // give -1; 0 means that not one character was taken.
    EXPECT_EQ(in.tellg(), 0) << "input was read";
  }
}

}  // namespace
}  // namespace norl::relay
