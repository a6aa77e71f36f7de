/*
 * Runs the SDK client as a Node child process against a server started in the test, then checks
 * the JSON report the child prints. The report covers the handshake, the tool list, one allowed
 * call, one refused call and a connection with an invalid token. The test skips itself when the
 * SDK is not installed.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>

#include "agents/server/AgentServer.h"
#include "agents/support/AgentBed.h"

namespace norl {
namespace {

// The official MCP TypeScript SDK client against the agent server, in this process, over a real
// loopback socket: initialize, tools/list, a read call, a call refused by level, a bad token.
TEST(AgentServerSdk, OfficialClientEndToEnd) {
  const std::filesystem::path peers = std::filesystem::path(NORL_SOURCE_DIR) / "tests/peers";
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed under tests/peers (./dev test installs it)";
  // The bed comes before the server so that its store outlives the server using it.
  test::AgentBed bed;
  AgentServer::Options o;
  o.tools = &test::standInTools();
  // Port 0 lets the system choose a free port, so the endpoint is asked for only after start.
  o.port = 0;
  auto server = AgentServer::make(*bed.store, nullptr, std::make_shared<MemoryAgentSecrets>(), o);
  server->start();
  const auto [agent, token] =
      server->createAgent("SDK agent", AgentClient::claudeCode, AgentLevel::read);

  // The script gets the endpoint, the valid token and an invalid one. Its error output joins the
  // same pipe, so a failure shows its reason, but on success it must print nothing besides the
  // JSON.
  const std::string command = "node " + (peers / "mcp-agent-client.mjs").string() + " " +
                              server->endpoint() + " " + token + " norl_ag_notavalidtoken 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // The pipe is read to its end first, so the child cannot block on a full pipe. Zero means that
  // node exited normally with status 0.
  ASSERT_EQ(::pclose(p), 0) << output;

  const JSONValue seen = JSONValue::parse(output);
  EXPECT_EQ(seen.find("serverVersion")->encoded(),
            R"({"name":"norl","title":"Norl","version":"0.1.0"})");
  EXPECT_TRUE(seen.find("instructions")->stringValue()->find("Your level is Read only") !=
              std::string::npos);
  ASSERT_EQ(seen.find("tools")->arrayValue()->size(), 9u);
  EXPECT_EQ(seen.find("firstTool")->find("annotations")->find("readOnlyHint")->boolValue(), true);
  const JSONValue* read = seen.find("read");
  EXPECT_EQ(read->find("isError")->boolValue(), false);
  EXPECT_EQ((*read->find("content")->arrayValue())[0].find("text")->stringValue(),
            R"({"agent":"SDK agent","args":{"hello":"world"}})");
  const JSONValue* refused = seen.find("refused");
  // A refusal by level arrives as a tool result marked isError, with a text the agent can read,
  // not as a failed request.
  EXPECT_EQ(refused->find("isError")->boolValue(), true);
  EXPECT_EQ(
      (*refused->find("content")->arrayValue())[0].find("text")->stringValue(),
      "update_conversations needs the Sort and draft level. SDK agent is at the Read only level. "
      "The owner can change it in Settings.");
  EXPECT_NE(seen.find("badToken")->stringValue()->find("A valid bearer token is required"),
            std::string::npos)
      << output;
  // The agent was seen.
  server->handler().reads().flush();
  // The time last seen is written apart from the request, so the flush must come before the record
  // is read.
  EXPECT_TRUE(bed.store->get<AgentRecord>(agent.id)->lastSeenAt);
}

}  // namespace
}  // namespace norl
