// The sources' HTTP path against a hostile server: answers bounded in size (after unpacking) and
// depth, no redirect followed, an event stream read as it arrives, the stop heard mid-answer, and
// no error text quoting the answer's bytes.

#include <gtest/gtest.h>

#include <thread>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "sources/SourceHTTP.h"
#include "sources/granola/GranolaAuth.h"
#include "sources/granola/GranolaMCP.h"
#include "sources/slack/SlackOAuth.h"
#include "sources/support/SourceBed.h"
#include "support/HostileServer.h"

namespace norl {
namespace {

using test::HostileServer;
using Reply = HostileServer::Reply;

class HostileSourcesTest : public ::testing::Test {
 protected:
  HostileServer server;
  test::SourceBed bed;
  SourceHTTP http{SourceKind::github, SourceSession::shared()};

  // What a GET of /x ends with: "ok" and the decoded answer's size, or the error's text.
  std::string get(std::stop_token stop = {}, double timeout = 30) {
    HttpRequest request;
    request.url = server.url("/x");
    request.timeout = timeout;
    try {
      const HttpResponse response = http.send(request, "GET /x", stop);
      http.check(response, "GET /x", {200});
      return "ok " + std::to_string(http.decode<nlohmann::json>(response.body, "GET /x").size());
    } catch (const ProviderError& e) {
      return e.what();
    } catch (const Cancelled&) {
      return "cancelled";
    }
  }
};

TEST_F(HostileSourcesTest, AnswersAreReadOnlyUpToTheLimitAfterUnpacking) {
  const size_t limit = HttpRequest::kMaxAnswerBytes;
  const std::string tooLarge = "GitHub GET /x: The answer was larger than 8 MB.";
  const std::string big = "[" + std::string(limit, ' ') + "]";
  Reply bomb = Reply::json("");
  bomb.rawBody = test::gzipBomb(size_t{64} << 20);
  bomb.gzip = true;
  Reply cut = Reply::json(R"([1,2,3,4,5,6,7,8,9])");
  cut.cut(4);
  const std::vector<std::tuple<const char*, Reply, std::string>> rows = {
      {"gzip", Reply::json("[1,2,3]").gzipped(), "ok 3"},
      {"chunked", Reply::json("[1,2]").chunked(), "ok 2"},
      {"declared length over the limit", Reply::json(big), tooLarge},
      {"chunked over the limit", Reply::json(big).chunked(), tooLarge},
      {"gzip bomb", bomb, tooLarge},
      {"cut short", cut, "Offline: GitHub GET /x: "},
      {"header line over libcurl's limit",
       Reply::json("[]").header("X-Padding", std::string(200000, 'a')),
       "GitHub GET /x: The server's answer was too large."},
  };
  for (const auto& [name, reply, expected] : rows) {
    server.script(reply);
    const std::string got = get();
    EXPECT_TRUE(got.starts_with(expected)) << name << ": " << got;
  }
}

// Every source request followed up to five hops to any host before, over http too.
TEST_F(HostileSourcesTest, NoRequestFollowsARedirect) {
  HostileServer elsewhere;
  for (const int status : {301, 302, 307, 308}) {
    server.script(Reply::redirect(status, elsewhere.url("/next?token=t")));
    EXPECT_EQ(get(), "GitHub GET /x: The server redirected the request to " + elsewhere.url() + ".")
        << status;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HostileSourcesTest, DeepJsonIsRefusedNotRecursedOn) {
  server.script(Reply::json(test::nestedArrays(100000)));
  EXPECT_EQ(get(), "GitHub GET /x: unexpected response");
}

// A drip is ended by the stop (a cancelled poll) and by the request's time-out.
TEST_F(HostileSourcesTest, ASlowDripEndsAtTheStopOrTheTimeOut) {
  server.script(Reply::json(std::string(100000, ' ')).drip(1, std::chrono::milliseconds(20)));
  std::stop_source stop;
  std::jthread stopper([&] {
    while (server.requests().empty()) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_EQ(get(stop.get_token()), "cancelled");

  server.script(Reply::json(std::string(100000, ' ')).drip(1, std::chrono::milliseconds(20)));
  EXPECT_EQ(get({}, 0.3), "Offline: GitHub GET /x: The request timed out.");
}

// A token answer cut short: neither the owner's text nor a log line shows the token's start.
TEST_F(HostileSourcesTest, ACutTokenAnswerIsNeverQuoted) {
  SourceContext context = bed.context();
  context.hosts["slack.api"] = server.url("/api");
  context.hosts["granola.auth"] = server.url("/auth");
  LogCapture log;
  server.script(Reply::json(R"({"ok":true,"authed_user":{"access_token":"xoxp-secret-start)"));
  try {
    (void)SlackOAuth::exchange("code", "verifier", "cid", context);
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()).find("xoxp"), std::string::npos) << e.what();
  }
  server.script(Reply::json(R"({"access_token":"gran-secret-start)"));
  try {
    (void)GranolaAuth::tokenRequest({{"grant_type", "refresh_token"}}, context, "refresh");
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::failed("Granola sent an answer Norl could not read. Try again."));
  }
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find("secret-start"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("last read"), std::string::npos) << r.message;
  }
}

// The MCP server answers in an event stream and keeps it open: the client returns at the answer
// with its id (it waited the full minute before and failed with a raw transport error).
TEST_F(HostileSourcesTest, AnEventStreamLeftOpenIsReadAsItArrives) {
  SourceContext context = bed.context();
  context.hosts["granola.mcp"] = server.url();
  Reply stream;
  stream.headers = {{"Content-Type", "text/event-stream"}};
  stream.body =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\","
      "\"text\":\"hello\"}]}}\n\n";
  stream.leftOpen().drip(40, std::chrono::milliseconds(1));
  server.script(stream);
  GranolaMCPClient client(context, "tok");
  EXPECT_EQ(client.call("search_meetings", nlohmann::json::object()), "hello");

  // A request of the server's own that reuses the id is not the answer (it was taken for one,
  // and its missing result read as an empty text).
  Reply asking;
  asking.headers = {{"Content-Type", "text/event-stream"}};
  asking.body =
      "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"sampling/createMessage\","
      "\"params\":{}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\","
      "\"text\":\"the answer\"}]}}\n\n";
  asking.leftOpen().drip(40, std::chrono::milliseconds(1));
  server.script(asking);
  EXPECT_EQ(client.call("search_meetings", nlohmann::json::object()), "the answer");

  // A stream that ends without the answer, and one that cannot be reached, are provider errors.
  Reply empty;
  empty.headers = {{"Content-Type", "text/event-stream"}};
  empty.body = "data: {\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n\n";
  empty.chunked();
  server.script(empty);
  try {
    (void)client.call("search_meetings", nlohmann::json::object());
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::failed("Granola sent an answer Norl could not read"));
  }
  context.hosts["granola.mcp"] = "http://127.0.0.1:1";
  GranolaMCPClient unreachable(context, "tok");
  try {
    (void)unreachable.call("search_meetings", nlohmann::json::object());
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::offline) << e.what();
  }
}

}  // namespace
}  // namespace norl
