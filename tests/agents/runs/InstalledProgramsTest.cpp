// The locator against the real agent programs, installed from the npm registry under tests/peers:
// it must find them, read their version lines and read their sign-in status as signed out in a
// fresh home folder, all without the network.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/runs/CLILocator.h"
#include "agents/runs/support/StandIns.h"
#include "core/util/Log.h"

namespace fs = std::filesystem;

namespace norl {
namespace {

class InstalledProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(peers / "node_modules/.bin/claude") ||
        !fs::exists(peers / "node_modules/.bin/codex"))
      GTEST_SKIP() << "the agent programs are not installed under tests/peers (npm install)";
    if (const char* h = ::getenv("HOME")) oldHome = h;
    // A home of its own: no sign-in of the machine's owner, nothing written to their folders.
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(peers / "node_modules/.bin/claude", home.path() / ".local/bin/claude");
    fs::create_symlink(peers / "node_modules/.bin/codex", home.path() / ".local/bin/codex");
    test::writeShell(home.path() / "shell", "", "/usr/local/bin:/usr/bin:/bin",
                     home.path() / "shell.log");
  }
  void TearDown() override {
    if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
  }
  std::string packageVersion(const std::string& package) {
    std::ifstream in(peers / "node_modules" / package / "package.json");
    return nlohmann::json::parse(in)["version"];
  }
  static std::vector<int64_t> keyOf(const std::string& version) {
    return CLILocator::versionKey(version);
  }

  fs::path peers = fs::path(NORL_SOURCE_DIR) / "tests/peers";
  test::TempHome home;
  std::optional<std::string> oldHome;
};

TEST_F(InstalledProgramsTest, FindsBothProgramsAndReadsTheirVersionsAndStatus) {
  CLILocator locator(home.path(), (home.path() / "shell").string());
  LogCapture logs;
  const struct {
    AgentClient client;
    const char* program;
    const char* package;
  } cases[] = {{AgentClient::claudeCode, "claude", "@anthropic-ai/claude-code"},
               {AgentClient::codex, "codex", "@openai/codex"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(locator.path(c.client), (home.path() / ".local/bin" / c.program).string());
    const auto version = locator.version(c.client);
    ASSERT_TRUE(version);
    EXPECT_EQ(CLILocator::versionKey(version), keyOf(packageVersion(c.package))) << *version;
    EXPECT_EQ(locator.assistantStatus(c.client), AssistantStatus::signedOut);
  }
  // Both answers were read, not guessed from a failure.
  EXPECT_FALSE(logs.contains("could not be read"));
  EXPECT_FALSE(logs.contains("did not answer"));
}

}  // namespace
}  // namespace norl
