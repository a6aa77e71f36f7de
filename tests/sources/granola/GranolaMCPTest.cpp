/*
 * Checks how Granola's tagged text becomes meetings, addresses and cursors, and how the JSON-RPC
 * client carries that text. The text tests call static readers on literals. The client tests queue
 * answers on a local HTTP service, let the client call it, then compare the requests it recorded
 * or the error that came out. Answers are matched to requests by id, so queued bodies must carry
 * the id the client will use next. The last test runs both halves together against a Node process.
 */
#include "sources/granola/GranolaMCP.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/sync/ProviderError.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

using test::FakeHttpService;
using Answer = FakeHttpService::Answer;
using json = nlohmann::json;

TEST(GranolaMCPTextTest, TaggedTextReads) {
  // Entities are decoded once: &amp;lt; becomes &lt; and not <, since a second pass would turn
  // quoted text into markup. An attribute given twice keeps its last value, here id 2.
  EXPECT_EQ(GranolaMCPText::attributes(R"(<m id="1" title="A &amp;lt; B &quot;x&quot;" id="2">)"),
            (std::map<std::string, std::string>{{"id", "2"}, {"title", "A &lt; B \"x\""}}));
  // Addresses come back in lower case and in text order. not@an is dropped because its domain has
  // no dot.
  EXPECT_EQ(GranolaMCPText::emails("Ann <Ann.Lee@Acme.COM>, bob@x.io; not@an"),
            (std::vector<std::string>{"ann.lee@acme.com", "bob@x.io"}));
  EXPECT_EQ(GranolaMCPText::connectedEmail(R"(<user connected_user_email="Me@X.com"/>)"),
            "me@x.com");
  EXPECT_EQ(GranolaMCPText::connectedEmail("<connected_user_email>me@y.org</connected_user_email>"),
            "me@y.org");
  EXPECT_EQ(GranolaMCPText::connectedEmail("nothing here"), std::nullopt);
  // A section is trimmed at both ends. Without its closing tag, as in the next check, it counts as
  // absent and not as text running to the end.
  EXPECT_EQ(GranolaMCPText::section("summary", "<summary>\n  hi  \n</summary>"), "hi");
  EXPECT_EQ(GranolaMCPText::section("summary", "<summary>open"), std::nullopt);

  // next_cursor wins over cursor when both are there, and cursor is the fallback. has_more must be
  // exactly "true", so "True" below ends the paging even though a cursor is present.
  EXPECT_EQ(
      GranolaMCPText::nextCursor(R"(<pagination has_more="true" next_cursor="n" cursor="c"/>)"),
      "n");
  EXPECT_EQ(GranolaMCPText::nextCursor(R"(<pagination has_more="true" cursor="c"/>)"), "c");
  EXPECT_EQ(GranolaMCPText::nextCursor(R"(<pagination has_more="True" cursor="c"/>)"),
            std::nullopt);
  EXPECT_EQ(GranolaMCPText::nextCursor("no pages"), std::nullopt);
}

TEST(GranolaMCPTextTest, MeetingsSkipCalendarOnlyBlocksAndTheConnectedUser) {
  // Of the four blocks two survive: evt_1 is dropped for its id and the third for having none. m2
  // is kept although its tag is not closed, so cut-off text still yields what its attributes say.
  const std::string text =
      R"(connected_user_email="ME@x.com" )"
      R"(<meeting id="m1" title="Sync" meeting_at="2024-05-01T09:00:00Z" organizer="ann@x.com">)"
      "<known_participants>Ann@X.com, me@x.com, bo@x.com</known_participants>"
      "<summary>Done &amp;amp; dusted</summary></meeting>"
      R"(<meeting id="evt_1" title="Cal"></meeting>)"
      R"(<meeting title="No id"></meeting>)"
      R"(<meeting id="m2" organizer="Cy &lt;cy@x.com&gt;"> no closing tag)";
  const auto meetings = GranolaMCPText::meetings(text);
  ASSERT_EQ(meetings.size(), 2u);
  EXPECT_EQ(meetings[0].people, (std::vector<std::string>{"ann@x.com", "bo@x.com"}));
  EXPECT_EQ(meetings[0].summary, "Done &amp; dusted");
  EXPECT_EQ(meetings[0].meetingAt, "2024-05-01T09:00:00Z");
  EXPECT_EQ(meetings[1].id, "m2");
  EXPECT_EQ(meetings[1].people, std::vector<std::string>{"cy@x.com"});
  EXPECT_EQ(meetings[1].summary, std::nullopt);
}

// Addresses as the pattern [A-Za-z0-9._%+'-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,} finds them, read in
// one pass (the pattern was quadratic on a long run of name characters).
TEST(GranolaMCPTextTest, AddressesAreFoundAsThePatternFindsThem) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"a@b.co", {"a@b.co"}},
      {"x@a.com9 y@a.b.cd-e", {"x@a.com", "y@a.b.cd"}},
      {"a@b@c.com", {"b@c.com"}},
      {"x@.com x@a.c @a.com x@", {}},
      {"o'neil+tag%1@Mail-Host.example.ORG.", {"o'neil+tag%1@mail-host.example.org"}},
      {"ann@x.io,bob@y.io;cy@z.io", {"ann@x.io", "bob@y.io", "cy@z.io"}},
      {"é@x.com", {}},
      {"a.b@x.co.uk>", {"a.b@x.co.uk"}},
  };
  for (const auto& [text, found] : rows) EXPECT_EQ(GranolaMCPText::emails(text), found) << text;
  // Long runs without an address, and many unclosed meetings, read in one pass.
  EXPECT_TRUE(GranolaMCPText::emails(std::string(1 << 20, 'a') + "@").empty());
  // Each of the 20000 opening tags is a meeting of its own, because an unclosed one ends where the
  // next begins. A reader that searched to the end of the text for each closing tag would take
  // quadratic time here.
  std::string unclosed;
  for (int i = 0; i < 20000; ++i) unclosed += R"(<meeting id="m" title="&amp;&lt;">)";
  EXPECT_EQ(GranolaMCPText::meetings(unclosed).size(), 20000u);
  EXPECT_EQ(GranolaMCPText::meetings(unclosed)[0].title, "&<");
}

TEST(GranolaMCPTextTest, ReadingMeetingsHearsTheStop) {
  // The stop is requested before the call, so even one small block must throw Cancelled and not
  // return a list that looks complete.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW((void)GranolaMCPText::meetings(R"(<meeting id="m1"></meeting>)", stop.get_token()),
               Cancelled);
}

TEST(GranolaMCPClientTest, AnswersAreFoundInJsonOrEventStreams) {
  const std::optional<std::string> sse = "text/event-stream";
  // The stream holds a notification first, which has no id and is passed over. The answer follows
  // with a tab and a space after "data:", a CRLF end and no closing blank line, and is still read.
  EXPECT_EQ(
      GranolaMCPClient::message(
          "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
          "data:\t {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\r\n",
          2, sse),
      (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
  // Ids are compared with their type: the string "2" does not answer request 2.
  EXPECT_EQ(
      GranolaMCPClient::message(R"({"jsonrpc":"2.0","id":"2","result":{}})", 2, "application/json"),
      std::nullopt);
  EXPECT_EQ(GranolaMCPClient::message("data: {\"id\":3}", 2, sse), std::nullopt);
  // Only a response answers: not a request of the server's own, nor a message with neither part.
  EXPECT_EQ(GranolaMCPClient::message(
                R"({"jsonrpc":"2.0","id":2,"method":"sampling/createMessage","params":{}})", 2,
                "application/json"),
            std::nullopt);
  EXPECT_EQ(GranolaMCPClient::message(R"({"jsonrpc":"2.0","id":2})", 2, "application/json"),
            std::nullopt);
  // An error member makes a message a response just as a result does, so it is returned for the
  // caller to turn into a failure.
  EXPECT_EQ(GranolaMCPClient::message(R"({"jsonrpc":"2.0","id":2,"error":{"code":1}})", 2,
                                      "application/json"),
            (json{{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"code", 1}}}}));
  EXPECT_EQ(GranolaMCPClient::message("not json", 1, std::nullopt), std::nullopt);
}

// Gives a test a client whose Granola host is the local service, reached with the token "tok".
class GranolaMCPFakeTest : public ::testing::Test {
 protected:
  SourceContext context() {
    SourceContext c = bed.context();
    c.hosts["granola.mcp"] = service.url();
    return c;
  }
  // Turns a call's outcome into text for comparison: the ProviderError's message, or "ok" when
  // nothing is thrown. Other exceptions pass through and fail the test.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const ProviderError& e) {
      return e.what();
    }
    return "ok";
  }
  test::SourceBed bed;
  FakeHttpService service;
  // Must stay below bed and service: members are built in the order declared, and context() reads
  // both of them.
  GranolaMCPClient client{context(), "tok"};
};

TEST_F(GranolaMCPFakeTest, TheSessionIdFollowsTheServer) {
  service.script(
      Answer::json(R"({"jsonrpc":"2.0","id":1,"result":{}})").header("Mcp-Session-Id", "s1"));
  // initialize() sends two messages, a request and then a notification. The notification gets a
  // bare 202, so two answers are queued before the call.
  service.script(Answer::withStatus(202));
  client.initialize();
  const auto sent = service.requests();
  EXPECT_EQ(sent[0].header("mcp-session-id"), std::nullopt);
  EXPECT_EQ(json::parse(sent[0].body)["id"], 1);
  EXPECT_EQ(sent[0].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[1].header("mcp-session-id"), "s1");
  EXPECT_FALSE(json::parse(sent[1].body).contains("id"));

  // A session id is taken over from a failed answer as well: the 404 is reported as an error, yet
  // s2 replaces s1.
  service.script(Answer::withStatus(404).header("Mcp-Session-Id", "s2"));
  EXPECT_EQ(failure([&] { client.call("x", json::object()); }),
            "Granola did not answer (HTTP 404)");
  EXPECT_EQ(client.sessionId(), "s2");
}

TEST_F(GranolaMCPFakeTest, FailuresMapToTheSourcesErrors) {
  const std::vector<std::pair<Answer, std::string>> rows = {
      {Answer::withStatus(401),
       "Needs sign-in: Granola refused the sign-in. Connect Granola again."},
      {Answer::withStatus(429), "Rate limited, retry in 600 s"},
      {Answer::withStatus(429).header("Retry-After", "30"), "Rate limited, retry in 30 s"},
      {Answer::json(R"({"jsonrpc":"2.0","id":"ID","error":{"message":"boom"}})"),
       "Granola refused the request: boom"},
      {Answer::json(R"({"jsonrpc":"2.0","id":"ID","error":{"code":1}})"),
       "Granola refused the request: unknown error"},
      {Answer::json(
           R"({"jsonrpc":"2.0","id":"ID","result":{"isError":true,"content":[{"type":"text","text":"Too many requests"}]}})"),
       "Rate limited, retry in 600 s"},
      // Mentioning "rate" is not saying "rate limited".
      {Answer::json(
           R"({"jsonrpc":"2.0","id":"ID","result":{"isError":true,"content":[{"type":"text","text":"Could not generate notes"}]}})"),
       "Granola could not answer (x)"},
  };
  // The client here has sent nothing, so its first request has id 1. Rows without a JSON body use
  // up an id too: the first three take 1 to 3 and the "boom" row must answer with 4. Adding a row
  // shifts the fixed id 8 used after the loop.
  int64_t id = 1;
  for (const auto& [answer, expected] : rows) {
    Answer a = answer;
    const auto at = a.body.find("\"ID\"");
    // The four characters replaced include the quotes, so the id becomes a JSON number. Left as a
    // string it would not match.
    if (at != std::string::npos) a.body.replace(at, 4, std::to_string(id));
    ++id;
    service.script(a);
    EXPECT_EQ(failure([&] { client.call("x", json::object()); }), expected) << expected;
  }
  // Text parts are joined with a line break and the image part is passed over, giving "a\nb".
  service.script(Answer::json(
      R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}})"));
  EXPECT_EQ(client.call("x", json::object()), "a\nb");
}

// The client against a server built with the official MCP SDK.
TEST(GranolaMCPSdkTest, ToolsAnswerThroughTheSdkServer) {
  const std::filesystem::path peers = std::filesystem::path(NORL_SOURCE_DIR) / "tests/peers";
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed under tests/peers (./dev test installs it)";
  const std::string command = "node " + (peers / "granola-mcp-server.mjs").string() + " tok";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int port = 0;
  // Reading the port waits until the server has printed it, so the client does not connect before
  // there is a port to use.
  ASSERT_EQ(std::fscanf(p, "PORT %d", &port), 1);

  test::SourceBed bed;
  SourceContext context = bed.context();
  context.hosts["granola.mcp"] = "http://127.0.0.1:" + std::to_string(port);
  GranolaMCPClient client(context, "tok");
  client.initialize();
  EXPECT_TRUE(client.sessionId().has_value());
  // The text of this one call feeds both readers: the meeting it lists and the cursor p2 for the
  // page after it.
  const std::string first = client.call(
      "search_meetings", {{"from_date", "2024-04-17"}, {"limit", 30}, {"max_participants", 0}});
  const auto meetings = GranolaMCPText::meetings(first);
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0].title, "Design & build");
  EXPECT_EQ(meetings[0].people, (std::vector<std::string>{"ann@acme.com", "lead@acme.com"}));
  EXPECT_EQ(GranolaMCPText::nextCursor(first), "p2");
  const std::string read =
      client.call("get_meetings", {{"meeting_ids", {"m1", "m2"}}, {"attachments", "none"}});
  const auto notes = GranolaMCPText::meetings(read);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].summary, "Ship it & celebrate");

  try {
    // If no error is thrown, ADD_FAILURE marks the test as failed; without it a call that succeeds
    // would pass unnoticed.
    client.call("busy", json::object());
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::rateLimited);
  }
  try {
    client.call("generate_summary", json::object());
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Granola could not answer (generate_summary)");
  }
  // The server was started with the token "tok", so a client with another token must already fail
  // in initialize().
  GranolaMCPClient stranger(context, "wrong");
  EXPECT_THROW(stranger.initialize(), ProviderError);

  // pclose waits for the process to end, so the server is told to quit first. Its answer may be
  // cut short by its own exit, which is why an exception here is dropped.
  HttpRequest quit;
  quit.method = "POST";
  quit.url = "http://127.0.0.1:" + std::to_string(port) + "/quit";
  try {
    (void)SourceSession::shared()->perform(quit);
  } catch (const std::exception&) {
  }
  ::pclose(p);
}

}  // namespace
}  // namespace norl
