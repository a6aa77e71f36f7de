#include "agents/runs/ServerDiscovery.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <fstream>

#include "agents/runs/support/StandIns.h"
#include "core/util/Log.h"

namespace norl {
namespace {

using Names = std::vector<std::string>;

void writeClaudeConfig(const test::TempHome& home, const std::string& text) {
  std::ofstream(home.path() / ".claude.json") << text;
}

TEST(ServerDiscoveryTest, CodexHeadersAreScannedLineByLine) {
  const std::string config = R"([mcp_servers.github]
command = "gh"
[mcp_servers.github.env]
TOKEN = "x"
   [mcp_servers."my.server"]
[[mcp_servers.list]]
[mcp_servers.norl]
[mcp_servers.""]
[mcp_servers.broken
[mcp_servers.b]
[mcp_servers.a]
[other.thing]
)";
  EXPECT_EQ(ServerDiscovery::codexServers(config), (Names{"a", "b", "github", "my.server"}));
  EXPECT_TRUE(ServerDiscovery::codexServers("").empty());
}

TEST(ServerDiscoveryTest, ClaudeCodeNamesAndDefinitionsComeFromTheTopLevelServers) {
  test::TempHome home;
  EXPECT_TRUE(ServerDiscovery::claudeCode(home.path()).empty());  // no file, nothing logged
  writeClaudeConfig(home, R"({"mcpServers": {"norl": {}, "zeta": {"type": "stdio"},
      "alpha": {"command": "a", "args": ["x/y"]}, "odd": 3},
      "projects": {"/p": {"mcpServers": {"hidden": {}}}}})");
  EXPECT_EQ(ServerDiscovery::claudeCode(home.path()), (Names{"alpha", "odd", "zeta"}));
  const auto defs = ServerDiscovery::claudeCodeDefinitions(
      home.path(), {"zeta", "missing", "norl", "odd", "alpha"});
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs.at("alpha").encoded(), R"({"args":["x/y"],"command":"a"})");
  EXPECT_TRUE(ServerDiscovery::claudeCodeDefinitions(home.path(), {"norl"}).empty());
}

TEST(ServerDiscoveryTest, AClaudeConfigOfTheWrongShapeGivesNothing) {
  test::TempHome home;
  LogCapture logs;
  writeClaudeConfig(home, R"({"mcpServers": ["a"]})");
  EXPECT_TRUE(ServerDiscovery::claudeCode(home.path()).empty());
  EXPECT_TRUE(logs.records().empty());
  writeClaudeConfig(home, R"(["a"])");
  EXPECT_TRUE(ServerDiscovery::claudeCode(home.path()).empty());
  EXPECT_TRUE(logs.contains("Could not read the server names in ~/.claude.json"));
  EXPECT_TRUE(ServerDiscovery::claudeCodeDefinitions(home.path(), {"a"}).empty());
  EXPECT_TRUE(logs.contains("Could not read the servers in ~/.claude.json"));
}

TEST(ServerDiscoveryTest, TomlKeysReadBackAsTheNameTheyWereMadeFrom) {
  const std::string names[] = {"docs",       "my-server_2", "my server",       "a.b",
                               "say \"hi\"", "back\\slash", "line\nbreak\x7f", ""};
  EXPECT_EQ(ServerDiscovery::tomlKey("my-server_2"), "my-server_2");
  EXPECT_EQ(ServerDiscovery::tomlKey("my server"), "\"my server\"");
  EXPECT_EQ(ServerDiscovery::tomlKey("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(ServerDiscovery::tomlKey("back\\slash"), "\"back\\\\slash\"");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string option = "mcp_servers." + ServerDiscovery::tomlKey(name) + ".enabled=false";
    const toml::table table = toml::parse(option);
    const auto* servers = table["mcp_servers"].as_table();
    ASSERT_NE(servers, nullptr);
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ(servers->begin()->first.str(), name);
    EXPECT_EQ((*servers)[name]["enabled"].value<bool>(), false);
  }
}

}  // namespace
}  // namespace norl
