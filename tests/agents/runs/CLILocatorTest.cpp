#include "agents/runs/CLILocator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "agents/runs/support/StandIns.h"
#include "core/util/Log.h"

namespace fs = std::filesystem;

namespace norl {
namespace {

using test::installStandIn;

class CLILocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STANDIN_LOG", (home.path() / "calls.log").c_str(), 1);
    ::unsetenv("STANDIN_STATUS");
    ::unsetenv("STANDIN_VERSION_CLAUDE");
  }
  // A locator whose login shell answers `command -v` with commandV.
  CLILocator locator(const std::string& commandV = "") {
    // Writes the shell script anew, so the answer to `command -v` belongs to the locator made
    // last. The login PATH is a fixed text that later tests look for word for word.
    test::writeShell(shell, commandV, "/login/bin:/usr/bin:/bin", shellLog);
    return CLILocator(home.path(), shell.string());
  }
  // Calls of the login shell (a PATH query spans two log lines).
  size_t shellCalls() {
    size_t n = 0;
    std::istringstream in(test::readText(shellLog));
    // Adds one for a call's first line only, since the comparison yields 1 or 0; the second line
    // of a PATH query does not start with "-lc " and adds nothing.
    for (std::string line; std::getline(in, line);) n += line.starts_with("-lc ");
    return n;
  }
  // Counts program starts whose logged line holds "--version". A log that holds no such line gives
  // 0.
  size_t versionProbes() {
    size_t n = 0;
    std::istringstream in(test::readText(home.path() / "calls.log"));
    for (std::string line; std::getline(in, line);)
      n += line.find("--version") != std::string::npos;
    return n;
  }

  // Declared before the two paths because members are initialised in this order and both are built
  // from its path.
  test::TempHome home;
  fs::path shell = home.path() / "shell";
  fs::path shellLog = home.path() / "shell.log";
};

// The shell names the file itself and the home folder holds a symbolic link to it. Both resolve to
// one file, so there is a single candidate, no versions to compare and no reason to start the
// program.
TEST_F(CLILocatorTest, TwoRoutesToOneFileCountOnceUnderTheShellsRouteWithoutAProbe) {
  const fs::path real = home.path() / "opt/claude";
  installStandIn(real, "claude");
  fs::create_directories(home.path() / ".local/bin");
  fs::create_symlink(real, home.path() / ".local/bin/claude");
  auto loc = locator(real.string());
  EXPECT_EQ(loc.path(AgentClient::claudeCode), real.string());
  EXPECT_EQ(versionProbes(), 0u);
}

TEST_F(CLILocatorTest, AnAliasFromTheShellIsIgnoredAndTheHomeFolderIsSearched) {
  installStandIn(home.path() / ".bun/bin/codex", "codex");
  // A login shell answers `command -v` with the definition when the name is an alias. That text is
  // no path to a program, so the search has to go on in the home folder.
  auto loc = locator("alias codex='codex --fast'");
  EXPECT_EQ(loc.path(AgentClient::codex), (home.path() / ".bun/bin/codex").string());
}

TEST_F(CLILocatorTest, SeveralInstallsPickTheHighestVersionByNumbers) {
  struct Case {
    const char* name;
    std::string first, second;
    // Index of the expected install: 0 is the one in .local/bin, which is searched first, 1 the
    // one in .npm-global/bin.
    int winner;  // 0 or 1
  };
  // Compared as text, 1.0.9 would beat 1.0.10 because "9" sorts after "1"; as numbers 10 beats 9.
  // "tool 3.1" and "3.1 (build 2)" both give the key 3, 1, so the tie leaves the earlier folder's
  // program in place.
  const Case cases[] = {{"numbers not text", "1.0.10", "1.0.9", 0},
                        {"later wins", "1.0.9", "1.0.10", 1},
                        {"2.1 beats 2.0.99", "2.0.99", "2.1", 1},
                        {"longer beats prefix", "1.2", "1.2.0", 1},
                        {"equal keeps the earlier", "tool 3.1", "3.1 (build 2)", 0},
                        {"all fail keeps the first", "FAIL", "FAIL", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path a = home.path() / ".local/bin/claude";
    const fs::path b = home.path() / ".npm-global/bin/claude";
    // Each stand-in answers --version with its own line.
    test::writeScript(
        a, "#!/bin/sh\n[ '" + c.first + "' = FAIL ] && exit 1\necho '" + c.first + "'\n");
    test::writeScript(
        b, "#!/bin/sh\n[ '" + c.second + "' = FAIL ] && exit 1\necho '" + c.second + "'\n");
    // A new locator for each case, because one that had already answered would return the cached
    // path of the case before.
    auto loc = locator();
    EXPECT_EQ(loc.path(AgentClient::claudeCode), (c.winner == 0 ? a : b).string());
    const std::string& line = c.winner == 0 ? c.first : c.second;
    // The version is the whole line the program printed, such as "tool 3.1", not the numbers taken
    // from it for the comparison. A failed probe gives no version, although the path is still
    // found.
    EXPECT_EQ(loc.version(AgentClient::claudeCode),
              line == "FAIL" ? std::nullopt : std::optional<std::string>(line));
  }
}

// A number counts only with a dot in it: "v7 and 0.40.0" skips the 7 and gives 0, 40, 0, and a
// lone 12 gives an empty key.
TEST_F(CLILocatorTest, VersionKeyReadsTheFirstDottedNumber) {
  EXPECT_EQ(CLILocator::versionKey("tool 1.2.10 (build 7)"), (std::vector<int64_t>{1, 2, 10}));
  EXPECT_EQ(CLILocator::versionKey("v7 and 0.40.0"), (std::vector<int64_t>{0, 40, 0}));
  EXPECT_TRUE(CLILocator::versionKey("no numbers 12").empty());
  EXPECT_TRUE(CLILocator::versionKey(std::nullopt).empty());
}

TEST_F(CLILocatorTest, StatusOutputsAreReadAsTheProgramsWriteThem) {
  struct Case {
    AgentClient client;
    const char* output;
    std::optional<bool> signedIn;
  };
  // The answer has three values, with nullopt for output that settles nothing. "Not Logged In"
  // contains "logged in", so the refusal has to be recognised before the consent and in any letter
  // case. For Claude Code only a JSON boolean counts, found even between other lines; the text
  // "yes", braces in the wrong order and plain words give nullopt.
  const Case cases[] = {
      {AgentClient::codex, "Not Logged In", false},
      {AgentClient::codex, "You are logged out.", false},
      {AgentClient::codex, "Logged in using an API key", true},
      {AgentClient::codex, "who knows", std::nullopt},
      {AgentClient::claudeCode, "Status:\n{\"loggedIn\": true, \"x\": {}}\nbye", true},
      {AgentClient::claudeCode, "{\"loggedIn\": false}", false},
      {AgentClient::claudeCode, "{\"loggedIn\": \"yes\"}", std::nullopt},
      {AgentClient::claudeCode, "} nothing {", std::nullopt},
      {AgentClient::claudeCode, "Logged in", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(CLILocator::signedIn(c.client, c.output), c.signedIn);
  }
}

TEST_F(CLILocatorTest, AssistantStatusRunsTheStatusCommandInTheCleanEnvironment) {
  installStandIn(home.path() / ".local/bin/claude", "claude");
  auto loc = locator();
  ::setenv("CLAUDECODE", "1", 1);
  EXPECT_EQ(loc.assistantStatus(AgentClient::claudeCode), AssistantStatus::ready);
  ::unsetenv("CLAUDECODE");
  const std::string log = test::readText(home.path() / "calls.log");
  EXPECT_NE(log.find("\"args\": [\"auth\", \"status\"]"), std::string::npos);
  EXPECT_NE(log.find("\"path\": \"/login/bin:/usr/bin:/bin\""), std::string::npos);
  EXPECT_EQ(log.find("\"claudecode\": \"1\""), std::string::npos);

  LogCapture logs;
  ::setenv("STANDIN_STATUS", "I cannot tell", 1);
  // An answer that cannot be read counts as signed out even with exit code 0, and the log line is
  // what tells the two apart.
  EXPECT_EQ(loc.assistantStatus(AgentClient::claudeCode), AssistantStatus::signedOut);
  EXPECT_TRUE(logs.contains("status could not be read (exit 0)"));
}

TEST_F(CLILocatorTest, ClientsWithoutAProgramRunNothing) {
  // The shell would offer a real program for any name, so a locator that asked it for these
  // clients would return a path and raise the call count.
  auto loc = locator("/bin/sh");
  for (AgentClient c : {AgentClient::claudeDesktop, AgentClient::other}) {
    EXPECT_EQ(loc.path(c), std::nullopt);
    EXPECT_EQ(loc.assistantStatus(c), AssistantStatus::missing);
  }
  EXPECT_EQ(shellCalls(), 0u);
}

TEST_F(CLILocatorTest, AnswersAreCachedUntilForget) {
  auto loc = locator();
  LogCapture logs;
  EXPECT_EQ(loc.path(AgentClient::codex), std::nullopt);
  EXPECT_TRUE(logs.contains("codex was not found on this computer"));
  // Installed after the failed search: the next answer must still be empty, because "not found" is
  // cached just like a path.
  installStandIn(home.path() / ".local/bin/codex", "codex");
  EXPECT_EQ(loc.path(AgentClient::codex), std::nullopt);  // the cached answer
  EXPECT_EQ(loc.loginPath(), "/login/bin:/usr/bin:/bin");
  EXPECT_EQ(loc.loginPath(), "/login/bin:/usr/bin:/bin");
  EXPECT_EQ(shellCalls(), 2u);  // one lookup, one PATH query

  loc.forget();
  EXPECT_EQ(loc.path(AgentClient::codex), (home.path() / ".local/bin/codex").string());
  EXPECT_EQ(loc.version(AgentClient::codex), "codex-cli 0.40.0");
  // Two calls before forget and two after it: the path and the version could not be answered from
  // the old cache.
  EXPECT_EQ(shellCalls(), 4u);
}

// Two ways to get no usable PATH, a shell that prints something else and a shell that does not
// exist. Both fall back to the PATH of this process.
TEST_F(CLILocatorTest, LoginPathFallsBackWhenTheShellGivesNoPath) {
  test::writeShell(shell, "", "not a path", shellLog);
  CLILocator loc(home.path(), shell.string());
  EXPECT_EQ(loc.loginPath(), std::string(::getenv("PATH")));
  CLILocator broken(home.path(), (home.path() / "no-such-shell").string());
  EXPECT_EQ(broken.loginPath(), std::string(::getenv("PATH")));
}

TEST_F(CLILocatorTest, AShortRunPastItsLimitIsTerminatedAndGivesNothing) {
  const fs::path marker = home.path() / "terminated";
  // The sleep runs in the background and the script waits for it, because a shell runs a trap only
  // after a foreground command ends, while `wait` is interrupted by the signal at once.
  test::writeScript(home.path() / "slow", "#!/bin/sh\ntrap 'echo TERM > \"" + marker.string() +
                                              "\"; exit 1' TERM\n"
                                              "echo started\nsleep 30 & wait\n");
  LogCapture logs;
  // The output "started" is dropped with the run: passing the limit gives nullopt, not a partial
  // result. The log shows 0.3 as 0 because it prints whole seconds.
  EXPECT_EQ(CLILocator::run((home.path() / "slow").string(), {"--go"}, std::nullopt, 0.3, false),
            std::nullopt);
  EXPECT_TRUE(logs.contains("slow --go took longer than 0 s"));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }));

  // The last argument adds standard error to the output. A non-zero exit is still a result with
  // its status; only a run that timed out or never started gives nullopt.
  auto ok =
      CLILocator::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt, 5, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 3);
  EXPECT_EQ(ok->output, "out\nerr\n");
  EXPECT_EQ(CLILocator::run("/no/such/program", {}, std::nullopt, 5, false), std::nullopt);
  EXPECT_TRUE(logs.contains("Could not run /no/such/program: No such file or directory"));
}

}  // namespace
}  // namespace norl
