/*
 * Checks how the names and definitions of MCP servers are read from Codex's TOML text and from
 * Claude Code's ~/.claude.json, and how one Codex server is switched off by an option. The Claude
 * Code tests write a config into a temporary home and pass that home to ServerDiscovery, while the
 * Codex parser is given its text directly. Missing or malformed input must give an empty result,
 * and LogCapture tells the cases that are logged from the silent ones. The linked-config test also
 * keeps a real store open, since reading a config must not disturb its locks.
 */
#include "agents/runs/ServerDiscovery.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <fstream>

#include "agents/runs/support/StandIns.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/util/MainQueue.h"
#include "support/StoreFiles.h"

namespace norl {
namespace {

using Names = std::vector<std::string>;

// Replaces any earlier config, as the stream truncates the file. The temporary stream closes at
// the end of the statement, so the text is on disk before the next read.
void writeClaudeConfig(const test::TempHome& home, const std::string& text) {
  std::ofstream(home.path() / ".claude.json") << text;
}

TEST(ServerDiscoveryTest, CodexServersAreReadAsTOML) {
  // Every way TOML has to name a server: tables, sub-tables, quoted and literal keys, dotted keys
  // and inline tables under [mcp_servers].
  const std::string config = R"(model = "o4"
[mcp_servers.github]
command = "gh"
[mcp_servers.github.env]
TOKEN = "x"
   [mcp_servers."my.server"]
   command = "m"
[mcp_servers.'my srv']
command = "s"
[mcp_servers.norl]
url = "http://127.0.0.1:4317/mcp"
[mcp_servers.b]
[mcp_servers.a]
[other.thing]
)";
  // Names come back sorted by byte, so "my srv" precedes "my.server" (space sorts before the dot).
  // The github.env sub-table adds no name, and norl itself is left out.
  EXPECT_EQ(ServerDiscovery::codexServers(config),
            (Names{"a", "b", "github", "my srv", "my.server"}));
  EXPECT_EQ(ServerDiscovery::codexServers("[mcp_servers]\ndocs.command = \"d\"\n"
                                          "web = { url = \"https://example.com\" }\n"),
            (Names{"docs", "web"}));
  EXPECT_TRUE(ServerDiscovery::codexServers("").empty());
  LogCapture logs;
  // The header is never closed, so parsing fails: the result is empty as for an empty text, but a
  // log line tells the two apart.
  EXPECT_TRUE(ServerDiscovery::codexServers("[mcp_servers.broken\n").empty());
  EXPECT_TRUE(logs.contains("Could not read the servers in Codex's configuration"));
}

TEST(ServerDiscoveryTest, ClaudeCodeNamesAndDefinitionsComeFromTheTopLevelServers) {
  test::TempHome home;
  EXPECT_TRUE(ServerDiscovery::claudeCode(home.path()).empty());  // no file, nothing logged
  writeClaudeConfig(home, R"({"mcpServers": {"norl": {}, "zeta": {"type": "stdio"},
      "alpha": {"command": "a", "args": ["x/y"]}, "odd": 3},
      "projects": {"/p": {"mcpServers": {"hidden": {}}}}})");
  // A name is listed whatever its value, so "odd" with the number 3 counts. "hidden" does not, as
  // it belongs to a project.
  EXPECT_EQ(ServerDiscovery::claudeCode(home.path()), (Names{"alpha", "odd", "zeta"}));
  const auto defs = ServerDiscovery::claudeCodeDefinitions(
      home.path(), {"zeta", "missing", "norl", "odd", "alpha"});
  // Of the five names asked for, alpha and zeta remain: "missing" has no entry, "odd" is not an
  // object and norl is left out even when asked for.
  ASSERT_EQ(defs.size(), 2u);
  // Keys are encoded in sorted order, args before command although the file has them the other way
  // round, and the slash stays unescaped.
  EXPECT_EQ(defs.at("alpha").encoded(), R"({"args":["x/y"],"command":"a"})");
  EXPECT_TRUE(ServerDiscovery::claudeCodeDefinitions(home.path(), {"norl"}).empty());
}

TEST(ServerDiscoveryTest, AClaudeConfigOfTheWrongShapeGivesNothing) {
  test::TempHome home;
  LogCapture logs;
  writeClaudeConfig(home, R"({"mcpServers": ["a"]})");
  EXPECT_TRUE(ServerDiscovery::claudeCode(home.path()).empty());
  // A list under mcpServers just means no servers; a list as the whole document, below, is logged.
  EXPECT_TRUE(logs.records().empty());
  writeClaudeConfig(home, R"(["a"])");
  EXPECT_TRUE(ServerDiscovery::claudeCode(home.path()).empty());
  EXPECT_TRUE(logs.contains("Could not read the server names in ~/.claude.json"));
  EXPECT_TRUE(ServerDiscovery::claudeCodeDefinitions(home.path(), {"a"}).empty());
  EXPECT_TRUE(logs.contains("Could not read the servers in ~/.claude.json"));
}

// The agent programs' configuration as a link to a file of the open store: read as no file, and
// SQLite's locks on the store stay.
TEST(ServerDiscoveryTest, AConfigLinkedToTheStoreIsNotRead) {
  test::TempHome home;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  const std::filesystem::path database = home.path() / "norl.sqlite";
  NorlStore store{database.string(), queue};
  store.setValue(std::string("x"), "some:key");
  std::filesystem::create_directories(ServerDiscovery::codexConfigPath(home.path()).parent_path());
  const std::filesystem::path claude = home.path() / ".claude.json";
  const std::filesystem::path codex = ServerDiscovery::codexConfigPath(home.path());
  for (const auto& file : test::storeFiles(database))
    for (const bool hard : {true, false}) {
      SCOPED_TRACE((hard ? "hard link to " : "symbolic link to ") + file.filename().string());
      for (const auto& config : {claude, codex}) {
        // Creating a link fails where a file already exists. Removing the config takes away the
        // link alone, not the store's file behind it.
        std::filesystem::remove(config);
        if (hard)
          std::filesystem::create_hard_link(file, config);
        else
          std::filesystem::create_symlink(file, config);
      }
      EXPECT_TRUE(ServerDiscovery::claudeCode(home.path()).empty());
      EXPECT_FALSE(ServerDiscovery::codexConfig(home.path()));
      // POSIX locks belong to the process and the file: closing any descriptor of a file drops the
      // process's locks on it. Opening and closing the store through the link would therefore be
      // enough to lose SQLite's.
      EXPECT_TRUE(test::holdsLockOn(database));
      EXPECT_TRUE(test::holdsLockOn(database.string() + "-shm"));
    }
}

// Codex splits an option's key at every "." and keeps each piece as written, quotes included:
// a quoted name would switch off a server of another name (one without a command, so Codex
// would not start at all).
TEST(ServerDiscoveryTest, CodexServersAreSwitchedOffByTheirNamesAsWritten) {
  EXPECT_EQ(ServerDiscovery::codexSwitchOff("my-server_2"),
            "mcp_servers.my-server_2.enabled=false");
  EXPECT_EQ(ServerDiscovery::codexSwitchOff("my srv"), "mcp_servers.my srv.enabled=false");
  EXPECT_EQ(ServerDiscovery::codexSwitchOff("say \"hi\""), "mcp_servers.say \"hi\".enabled=false");
  // These names give no option at all. "a.b", for one, would be split into the keys a and b and
  // reach another server.
  for (const std::string name : {"a.b", "x=y", "line\nbreak", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ServerDiscovery::codexSwitchOff(name), std::nullopt);
  }
}

}  // namespace
}  // namespace norl
