#include "agents/routine/CLISortProgram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/runs/CLILocator.h"
#include "agents/runs/support/StandIns.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"
#include "support/StoreFiles.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace norl {
namespace {

using Case = SortFailure::Case;

TEST(CLISortProgramTest, FinishedRunsAreReadAndFailuresClassified) {
  struct Row {
    const char* name;
    AgentClient client;
    int32_t status;
    std::string out, err, answer;
    // A row without a result must throw; failure and text then say what the exception has to
    // carry.
    std::optional<std::string> result;  // the answer, or else the failure below
    Case failure = Case::failed;
    std::string text;
  };
  const std::string longText(1000, 'x');
  // Claude's answer is the result field of its JSON output and keeps its spaces; Codex's comes
  // from the answer file and is trimmed. The exit code alone decides little: Claude's 429 arrives
  // with code 0, and Codex with code 0 but a blank answer is a failure. Rows for signedOut leave
  // the text empty, so the exception must carry none. Of the 1000 characters of long output, 300
  // are kept.
  const Row rows[] = {
      {"claude answers", AgentClient::claudeCode, 0,
       R"({"type":"result","is_error":false,"result":" [{\"n\":1}] "})", "", "", " [{\"n\":1}] "},
      {"claude 429", AgentClient::claudeCode, 0,
       R"({"is_error":true,"api_error_status":429,"result":"slow down"})", "", "", std::nullopt,
       Case::limit, "slow down"},
      {"claude 401", AgentClient::claudeCode, 1, R"({"is_error":true,"api_error_status":401})", "",
       "", std::nullopt, Case::signedOut},
      {"claude bad key on stderr", AgentClient::claudeCode, 1, "", "Error: Invalid API Key", "",
       std::nullopt, Case::signedOut},
      {"codex answer file", AgentClient::codex, 0, "", "", "\n\n[{\"n\":1}]\n\n", "[{\"n\":1}]"},
      {"codex usage limit", AgentClient::codex, 1, "", "You've hit your usage limit. Try later.",
       "", std::nullopt, Case::limit, "You've hit your usage limit. Try later. "},
      {"codex silent", AgentClient::codex, 2, "", "", "", std::nullopt, Case::failed,
       "Codex exited with code 2"},
      {"codex ok without answer", AgentClient::codex, 0, "done", "", "  ", std::nullopt,
       Case::failed, "Codex exited with code 0: done"},
      {"long text is cut", AgentClient::codex, 1, "", longText, "", std::nullopt, Case::failed,
       "Codex exited with code 1: " + std::string(300, 'x')},
      {"a limit wins over sign-in", AgentClient::claudeCode, 1,
       R"({"is_error":true,"result":"Unauthorized, and rate limit reached"})", "", "", std::nullopt,
       Case::limit, "Unauthorized, and rate limit reached"},
      {"claude output not JSON", AgentClient::claudeCode, 0, "oops", "", "", std::nullopt,
       Case::failed, "Claude exited with code 0: oops"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      const std::string answer = CLISortProgram::read(r.client, r.status, r.out, r.err, r.answer);
      // Also catches a missing failure: an answer that comes back where the row holds none is
      // unequal to the empty optional.
      EXPECT_EQ(std::optional<std::string>(answer), r.result);
    } catch (const SortFailure& f) {
      EXPECT_FALSE(r.result) << f.text();
      EXPECT_EQ(f.code(), r.failure);
      EXPECT_EQ(f.text(), r.text);
    }
  }
}

TEST(CLISortProgramTest, CommandLinesAreReadOnlyByConstruction) {
  const fs::path folder = "/runs/F";
  // The empty string after --tools is an argument of its own and must not be dropped, or the next
  // option would be taken as its value. The server "x" leaves no trace here, because the strict
  // option limits Claude to the given file.
  EXPECT_EQ(CLISortProgram::arguments(AgentClient::claudeCode, "P", "haiku", folder, {"x"}),
            (std::vector<std::string>{
                "-p", "P", "--output-format", "json", "--tools", "", "--no-session-persistence",
                "--mcp-config", "/runs/F/mcp.json", "--strict-mcp-config", "--model", "haiku"}));
  // Codex gets one switch for each of its servers, and a name with a space stays within a single
  // argument. The prompt comes after --, so one that begins with a dash is not read as an option.
  EXPECT_EQ(CLISortProgram::arguments(AgentClient::codex, "P", "", folder, {"my-server", "my srv"}),
            (std::vector<std::string>{"exec", "--skip-git-repo-check", "--ephemeral", "-s",
                                      "read-only", "-o", "/runs/F/answer.txt", "--cd", "/runs/F",
                                      "-c", "mcp_servers.my-server.enabled=false", "-c",
                                      "mcp_servers.my srv.enabled=false", "--", "P"}));
  // A server Codex cannot be told to leave alone: the read-only run does not start.
  try {
    (void)CLISortProgram::arguments(AgentClient::codex, "P", "", folder, {"a.b"});
    ADD_FAILURE() << "no failure";
  } catch (const SortFailure& f) {
    // The dot separates the parts of a setting's name: in mcp_servers.a.b.enabled the server a.b
    // could not be told from an entry b under a server a.
    EXPECT_EQ(f.text(),
              "Codex's server a.b cannot be switched off for a run (a name without a "
              "dot can)");
  }
}

class CLISortProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeShell(home.path() / "shell", "", "/usr/bin:/bin", home.path() / "shell.log");
    test::installStandIn(home.path() / ".local/bin/claude", "claude");
    test::installStandIn(home.path() / ".local/bin/codex", "codex");
    ::setenv("STANDIN_LOG", (home.path() / "calls.log").c_str(), 1);
    ::setenv("STANDIN_STREAM", (home.path() / "stream").c_str(), 1);
    ::unsetenv("STANDIN_EXIT");
  }
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before a program starts.
  void stream(const std::string& text) { std::ofstream(home.path() / "stream") << text; }
  // The log has one JSON line per call and only the last is returned; if nothing was called,
  // parsing the empty text throws and fails the test.
  json lastCall() {
    std::istringstream in(test::readText(home.path() / "calls.log"));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return json::parse(last);
  }
  // The existence check comes first because is_empty throws on a missing path.
  bool baseIsEmpty() { return !fs::exists(base) || fs::is_empty(base); }

  // Declared before base and locator, which are both built from its path.
  test::TempHome home;
  fs::path base = home.path() / "handoff/routine";
  CLILocator locator{home.path(), (home.path() / "shell").string()};
};

TEST_F(CLISortProgramRunTest, ClaudeAnswersWithoutToolsServersOrToken) {
  CLISortProgram program(locator, base, home.path());
  stream(R"({"type":"result","is_error":false,"result":"[{\"n\":1,\"state\":\"fyi\"}]"})");
  EXPECT_EQ(program.ask("Sort these", AgentClient::claudeCode, "haiku"),
            R"([{"n":1,"state":"fyi"}])");
  const json call = lastCall();
  EXPECT_EQ(call["token"], "");
  EXPECT_EQ(call["mcp"], R"({"mcpServers":{}})");
  // Index 5 is the value after --tools, counted from -p at 0; empty means that no tools are
  // offered.
  EXPECT_EQ(call["args"][5], "");
  EXPECT_TRUE(baseIsEmpty());
}

TEST_F(CLISortProgramRunTest, CodexAnswersThroughItsAnswerFile) {
  CLISortProgram program(locator, base, home.path());
  stream("@answer \\n\\n[{\"n\":1}]\\n\n");
  EXPECT_EQ(program.ask("Sort these", AgentClient::codex, std::nullopt), "[{\"n\":1}]");
  EXPECT_EQ(lastCall()["args"][4], "read-only");
  EXPECT_TRUE(baseIsEmpty());
}

// An answer file that is a link to the store Norl has open is not read: reading it would close a
// descriptor of the store and drop SQLite's locks on it.
TEST_F(CLISortProgramRunTest, AnAnswerLinkedToTheStoreIsNotRead) {
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  const fs::path database = home.path() / "norl.sqlite";
  NorlStore store{database.string(), queue};
  store.setValue(std::string("x"), "some:key");
  // Without a lock at the start, the checks after each run would prove nothing.
  ASSERT_TRUE(test::holdsLockOn(database));
  CLISortProgram program(locator, base, home.path());
  // Each of the store's files takes a turn as the link's target, since closing a descriptor on any
  // of them could drop the locks held on that file.
  for (const auto& file : test::storeFiles(database)) {
    SCOPED_TRACE(file.filename().string());
    stream("@link-answer " + file.string() + "\n");
    // Whether the run ends in an answer or a failure does not matter here; only the locks
    // afterwards do.
    try {
      (void)program.ask("Sort these", AgentClient::codex, std::nullopt);
    } catch (const SortFailure&) {
    }
    EXPECT_TRUE(test::holdsLockOn(database));
    EXPECT_TRUE(test::holdsLockOn(database.string() + "-shm"));
  }
}

TEST_F(CLISortProgramRunTest, MissingProgramsAndSlowRuns) {
  fs::remove(home.path() / ".local/bin/codex");
  CLISortProgram program(locator, base, home.path(), 0.5);
  try {
    (void)program.ask("P", AgentClient::codex, std::nullopt);
    ADD_FAILURE();
  } catch (const SortFailure& f) {
    EXPECT_EQ(f.code(), Case::missing);
  }
  // A missing program is noticed before any hand-off folder is made.
  EXPECT_FALSE(fs::exists(base));

  stream("@sleep 30\n");
  try {
    (void)program.ask("P", AgentClient::claudeCode, std::nullopt);
    ADD_FAILURE();
  } catch (const SortFailure& f) {
    EXPECT_EQ(f.text(), "Claude gave no answer in 0 minutes");
  }
  // A run that is cut off has its folder cleared away too, just like one that answers.
  EXPECT_TRUE(baseIsEmpty());
}

TEST_F(CLISortProgramRunTest, SignInStartsTheProgramsOwnCommand) {
  CLISortProgram program(locator, base, home.path());
  auto process = program.startSignIn(AgentClient::claudeCode);
  ASSERT_TRUE(process);
  // Signing in is only started, not waited for, so the test waits itself; otherwise the log might
  // not hold the call yet.
  process->waitExit();
  EXPECT_EQ(lastCall()["args"], json::array({"auth", "login"}));
  // The desktop app has no sign-in command to start, so no process comes back.
  EXPECT_FALSE(program.startSignIn(AgentClient::claudeDesktop));
}

}  // namespace
}  // namespace norl
