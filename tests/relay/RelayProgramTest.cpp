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

TEST(RelayProgram, BadUrlExitsWith64AndOneLine) {
  const auto run = runProgram(NORL_RELAY_PROGRAM, {{"NORL_URL", "ftp://example.test/mcp"}},
                              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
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
