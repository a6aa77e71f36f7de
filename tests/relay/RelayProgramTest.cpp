/*
 * Runs the built relay as a separate process and checks what only a whole process shows: exit
 * status, exact stdout and stderr, and peak memory. A test scripts answers on a fake HTTP server,
 * hands its address to the program through the environment, feeds messages on stdin, then compares
 * the streams and the requests the server recorded. Answers are scripted before the program
 * starts, because the run is over when runProgram returns.
 */
#include <gtest/gtest.h>

#include "relay/support/FakeHttpServer.h"
#include "relay/support/RunProgram.h"

namespace norl::relay {
namespace {

using test::FakeHttpServer;
using test::runProgram;

// The built program itself: its standard streams and exit statuses.
TEST(RelayProgram, RelaysStandardInputToStandardOutputAndEndsWithZero) {
  FakeHttpServer server;
  server.script({200, "application/json", "{\"jsonrpc\":\"2.0\",\n\"id\":1,\"result\":{}}"});
  // Answers the second message, which has no line end: the end of input must also complete a line.
  server.script({202, "", ""});
  const auto run =
      runProgram(NORL_RELAY_PROGRAM, {{"NORL_URL", server.url()}, {"NORL_TOKEN", "norl_cc_x"}},
                 "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                 "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(RelayProgram, AProxyFromTheEnvironmentNeverSeesTheTokenForThisComputer) {
  FakeHttpServer server, proxy;
  server.script({200, "application/json", R"({"id":1})"});
  // The proxy's answer differs from the server's, so the output alone shows which of the two was
  // asked.
  proxy.script({200, "application/json", R"({"from":"proxy"})"});
  const auto run = runProgram(NORL_RELAY_PROGRAM,
                              {{"NORL_URL", server.url()},
                               {"NORL_TOKEN", "norl_cc_secret"},
                               {"http_proxy", proxy.url("")},
                               {"HTTP_PROXY", proxy.url("")},
                               {"ALL_PROXY", proxy.url("")}},
                              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(run.out, "{\"id\":1}\n");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// A line longer than Norl takes is answered once, by its id, and never held whole: the relay's
// peak memory stays far below the line's size.
TEST(RelayProgram, ALineTooLongIsAnsweredByItsIdInBoundedMemory) {
  FakeHttpServer server;
  server.script({200, "application/json", R"({"jsonrpc":"2.0","id":2,"result":{}})"});
  constexpr size_t kLong = 80u << 20;
  // The id comes after the huge array, so the relay must scan the whole line to find it. The line
  // is at least 80 * 1048576 = 83886080 bytes, five times the 16777216 allowed.
  std::string input = R"({"jsonrpc":"2.0","method":"tools/call","params":{"x":[)";
  while (input.size() < kLong) input += R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)";
  input += R"(1]},"id":7})";
  input += "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  const auto run =
      runProgram(NORL_RELAY_PROGRAM, {{"NORL_URL", server.url()}, {"NORL_TOKEN", "t"}}, input, 2);
  EXPECT_EQ(run.exitStatus, 0);
  const std::string tooLong =
      "The message is longer than Norl takes (16777216 bytes); it was not sent";
  // The relay's own error has its keys in alphabetical order; the ping's answer keeps the server's
  // order.
  EXPECT_EQ(run.out, R"({"error":{"code":-32000,"message":")" + tooLong +
                         R"("},"id":7,"jsonrpc":"2.0"})" + "\n" +
                         R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n");
  EXPECT_EQ(run.err, "norl-mcp-relay: " + tooLong + "\n");
  EXPECT_EQ(server.requests().size(), 1u);  // the ping only
  EXPECT_LT(run.peakKiB, 64 * 1024);  // the line is 80 MiB
}

TEST(RelayProgram, BadUrlExitsWith64AndOneLine) {
  const auto run = runProgram(NORL_RELAY_PROGRAM, {{"NORL_URL", "ftp://example.test/mcp"}},
                              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  // No token is set either, yet the URL error is the sole line on stderr.
  EXPECT_EQ(run.exitStatus, 64);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "norl-mcp-relay: NORL_URL is not a URL: ftp://example.test/mcp\n");
}

TEST(RelayProgram, EmptyInputEndsAtOnceWithZero) {
  FakeHttpServer server;
  const auto run =
      runProgram(NORL_RELAY_PROGRAM, {{"NORL_URL", server.url()}, {"NORL_TOKEN", "t"}}, "");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace norl::relay
