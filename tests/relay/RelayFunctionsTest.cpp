#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "relay/Endpoint.h"
#include "relay/EventStream.h"
#include "relay/Relay.h"
#include "relay/SocketOwner.h"
#include "relay/Utf8.h"

namespace norl::relay {
namespace {

using nlohmann::json;

struct IdCase {
  const char* name;
  const char* line;
  std::optional<json> id;
};

TEST(RequestId, OnlyRequestsHaveOne) {
  const IdCase cases[] = {
      {"numberId", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", json(7)},
      {"stringId", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", json("a-1")},
      {"objectIdEchoedAsRead", R"({"id":{"k":[1,2]},"method":"x"})", json{{"k", {1, 2}}}},
      {"methodValueNotLookedAt", R"({"id":3,"method":null})", json(3)},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {"nullId", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {"clientAnswer", R"({"jsonrpc":"2.0","id":5,"result":{}})", std::nullopt},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},
      {"bareNumber", "7", std::nullopt},
      {"bareString", R"("x")", std::nullopt},
      {"notJson", "{id: 1, method: ping}", std::nullopt},
      {"truncated", R"({"id":1,"method":"ping")", std::nullopt},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(requestId(c.line), c.id) << c.name;
  }
}

TEST(ErrorAnswer, IsOneCompactJsonRpcErrorEchoingTheId) {
  const std::string text = errorAnswer(json{{"k", "v"}}, "Norl answered HTTP 500: boom\n");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse(text), json::parse(R"({"jsonrpc":"2.0","id":{"k":"v"},
      "error":{"code":-32000,"message":"Norl answered HTTP 500: boom\n"}})"));
}

// A line too long to relay is answered from what streams by: fed whole or a byte at a time.
TEST(LongLineScan, AnswersByTheTopLevelIdWithoutHoldingTheLine) {
  const std::string_view msg = "too long";
  const std::pair<std::string, std::string> rows[] = {
      {R"({"jsonrpc":"2.0","method":"x","params":{"id":9,"s":"},\"id\":8"},"id":7})",
       R"({"error":{"code":-32000,"message":"too long"},"id":7,"jsonrpc":"2.0"})"},
      {R"({ "id" : "a\"b" , "method":"x"})",
       R"({"error":{"code":-32000,"message":"too long"},"id":"a\"b","jsonrpc":"2.0"})"},
      {R"({"id":123456789012345678901234567890,"method":"x"})",
       R"({"error":{"code":-32000,"message":"too long"},"id":123456789012345678901234567890,"jsonrpc":"2.0"})"},
      {R"({"method":"x","params":[1,{"id":2}]})", ""},  // a notification
      {R"({"method":"x","id":null})", ""},
      {R"({"result":{},"id":3})", ""},  // the client's answer to the server
      {R"({"id":{"x":1},"method":"x"})",
       R"({"error":{"code":-32000,"message":"too long"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"x"},{"id":2,"method":"y"}])",
       R"({"error":{"code":-32000,"message":"too long"},"id":null,"jsonrpc":"2.0"})"},
      {"not json", R"({"error":{"code":-32000,"message":"too long"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& [line, want] : rows) {
    LongLineScan whole;
    whole.feed(line);
    EXPECT_EQ(whole.answer(msg), want) << line;
    LongLineScan bytes;
    for (char c : line) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.answer(msg), want) << line;
  }
}

TEST(OutputLine, DropsEveryLineBreakAndEndsWithOneLf) {
  EXPECT_EQ(outputLine("{\r\n  \"a\": 1\n}\r"), "{  \"a\": 1}\n");
  EXPECT_EQ(outputLine("\r\n\n"), "");
  EXPECT_EQ(outputLine(""), "");
}

TEST(EndpointText, DefaultsOnlyWhenUnsetOrEmpty) {
  EXPECT_EQ(endpointText({}), "http://127.0.0.1:4317/mcp");
  EXPECT_EQ(endpointText({{"NORL_URL", ""}}), "http://127.0.0.1:4317/mcp");
  EXPECT_EQ(endpointText({{"NORL_URL", " http://x "}}), " http://x ");
}

TEST(LogLine, CarriesThePrefix) {
  EXPECT_EQ(logLine("Norl refused the token (401)"),
            "norl-mcp-relay: Norl refused the token (401)\n");
}

struct EndpointCase {
  const char* url;
  enum { ok, notUrl, notPrivate } expected;
};

TEST(Endpoint, AcceptsHttpOnThisComputerAndHttpsOnly) {
  const EndpointCase cases[] = {
      {"http://127.0.0.1:4317/mcp", EndpointCase::ok},
      {"http://127.200.3.4:9/mcp/", EndpointCase::ok},
      {"http://localhost:4317/mcp", EndpointCase::ok},
      {"http://LocalHost/mcp", EndpointCase::ok},
      {"http://[::1]:4317/mcp", EndpointCase::ok},
      {"https://norl.example.test/mcp", EndpointCase::ok},
      {"https://192.0.2.1:8443/mcp", EndpointCase::ok},
      {"ftp://127.0.0.1/mcp", EndpointCase::notUrl},
      {"127.0.0.1:4317/mcp", EndpointCase::notUrl},
      {"HTTP://127.0.0.1:4317/mcp", EndpointCase::notUrl},
      {" http://127.0.0.1:4317/mcp", EndpointCase::notUrl},
      {"http://", EndpointCase::notUrl},
      {"http://127.0.0.1:4317/m cp", EndpointCase::notUrl},
      {"not a url", EndpointCase::notUrl},
      {"http://192.0.2.1:4317/mcp", EndpointCase::notPrivate},
      {"http://128.0.0.1/mcp", EndpointCase::notPrivate},
      {"http://localhost.example.test/mcp", EndpointCase::notPrivate},
      {"http://[::2]/mcp", EndpointCase::notPrivate},
      {"http://127.0.0.1:4317@example.test/mcp", EndpointCase::notPrivate},
      {"http://[::ffff:127.0.0.1]/mcp", EndpointCase::notPrivate},
  };
  for (const EndpointCase& c : cases) {
    const Endpoint::Parsed parsed = Endpoint::parse(c.url);
    switch (c.expected) {
      case EndpointCase::ok:
        ASSERT_TRUE(parsed.endpoint.has_value()) << c.url;
        EXPECT_EQ(parsed.endpoint->text(), c.url);
        EXPECT_EQ(parsed.endpoint->isLoopbackHttp(), std::string_view(c.url).starts_with("http:"));
        break;
      case EndpointCase::notUrl:
        EXPECT_FALSE(parsed.endpoint.has_value()) << c.url;
        EXPECT_EQ(parsed.problem, Endpoint::Problem::notUrl) << c.url;
        break;
      case EndpointCase::notPrivate:
        EXPECT_FALSE(parsed.endpoint.has_value()) << c.url;
        EXPECT_EQ(parsed.problem, Endpoint::Problem::notPrivate) << c.url;
        break;
    }
  }
}

TEST(EventStream, YieldsTheDataOfEachMessageEvent) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"sdkShape", "event: message\ndata: {\"id\":1}\n\n", {R"({"id":1})"}},
      {"twoEventsCrLf",
       "data: {\"a\":1}\r\n\r\nevent: message\r\ndata: {\"b\":2}\r\n\r\n",
       {R"({"a":1})", R"({"b":2})"}},
      {"bareCrLineEnds", "data:{\"a\":1}\r\r", {R"({"a":1})"}},
      {"dataLinesJoined", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
      {"commentsIdsAndRetryIgnored", ": keep-alive\nid: 9\nretry: 100\ndata: {}\n\n", {"{}"}},
      {"primingEventWithoutData", "id: 1\ndata:\n\nevent: message\ndata: {}\n\n", {"{}"}},
      {"otherEventTypeSkipped", "event: ping\ndata: {}\n\nevent: message\ndata: [1]\n\n", {"[1]"}},
      {"lastEventWithoutBlankLine", "data: {\"last\":true}", {R"({"last":true})"}},
      {"byteOrderMark",
       "\xEF\xBB\xBF"
       "data: 1\n\n",
       {"1"}},
      {"onlySpaceAfterColonRemoved", "data:  x\n\n", {" x"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventStreamMessages(c.body), c.messages) << c.name;
  }
}

TEST(EventStream, RecognisesTheMediaType) {
  EXPECT_TRUE(isEventStream("text/event-stream"));
  EXPECT_TRUE(isEventStream("Text/Event-Stream; charset=utf-8"));
  EXPECT_FALSE(isEventStream("application/json"));
  EXPECT_FALSE(isEventStream(""));
  EXPECT_FALSE(isEventStream("text/event-streams"));
}

TEST(Utf8, RepairReplacesEachMaximalBrokenPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"valid", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"loneContinuation", "a\x80z", "a" + r + "z"},
      {"truncatedThreeByte", "\xE2\x82z", r + "z"},
      {"truncatedAtEnd", "ab\xF0\x9F\x98", "ab" + r},
      {"overlong", "\xC0\x80", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"aboveUnicode", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalidLead", "\xFF", r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repairUtf8(c.in), c.out) << c.name;
  }
}

TEST(Utf8, TrimRemovesUnicodeSpaceAndBreaksAtBothEndsOnly) {
  EXPECT_EQ(trimSpace(" \t\r\n{\"a\":1}\xE3\x80\x80\xE2\x80\xA8\xC2\x85"), "{\"a\":1}");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xC2\xA0y\xC2\xA0"), "x\xC2\xA0y");
  EXPECT_EQ(trimSpace(" \t \xE2\x80\x83 "), "");
  EXPECT_EQ(trimSpace("\xC3\xA9"), "\xC3\xA9");
}

// A listener on this computer is found in the kernel's tables with its inode, and the program
// holding it is named by its file: here, this test.
TEST(SocketHolder, NamesTheProgramHoldingAListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int port = ntohs(address.sin_port);

  const auto found = listener(SocketTable::read(), port);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, ::getuid());
  EXPECT_EQ(socketHolder(found->inode),
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(socketHolder(0), std::nullopt);
  ::close(fd);
  EXPECT_EQ(socketHolder(found->inode), std::nullopt) << "closed: no one holds it";
}

}  // namespace
}  // namespace norl::relay
