/*
 * Checks the whole chain with real parts: a Node client starts the relay, and the relay posts to
 * an agent server running in this process. The client reports in two JSON lines, the first
 * gathering all it saw while the server was up, the second what it saw after the stop. Between
 * them the test stops the server and then writes a line to the client, in that order, so that the
 * second report meets a closed port. The child ends before the server, and the server before the
 * store it uses.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/mcp/JSONValue.h"
#include "agents/server/AgentSecrets.h"
#include "agents/server/AgentServer.h"
#include "agents/tools/NorlTools.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// A child process with its standard input and output on pipes, read a line at a time.
class Child {
 public:
  // Takes the arguments by value because posix_spawnp wants writable char pointers. If the pipes
  // cannot be made, the members keep -1 and the destructor has nothing to do.
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // Close-on-exec keeps this process's pipe ends out of the child; a child holding the write end
    // of its own input would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made on 0 and 1 lose close-on-exec and so survive into the program. Standard
    // error is not redirected and goes where the test's own goes.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The program is looked up in PATH and inherits this process's environment.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Only our own ends are still open here. Had the child's output end stayed open too, read()
    // would not report the end of output after the child exits.
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Child() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    // The test for a positive pid matters: kill() with -1 would signal every process this user may
    // signal. The waitpid() after it leaves no zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of output; nothing when the child ends or is silent for the time given.
  std::optional<std::string> readLine(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // One deadline for the whole call, so output arriving in small pieces does not extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Looks in the buffer before reading, since one read may bring several lines; what follows
      // the first stays for the next call.
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fromChild_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void writeLine(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(toChild_, text.data(), text.size());
  }
  // The exit status once the child ended by itself.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The pid may be reused once the child is reaped, so the destructor must not signal it.
    pid_ = -1;
    // A child ended by a signal gives 128 plus its number, as shells do: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buffer_;
};

// A missing or non-string value becomes a visible marker, so a comparison fails with readable text
// instead of following a null pointer.
std::string text(const JSONValue* value) {
  return value && value->stringValue() ? *value->stringValue() : std::string("<absent>");
}

// The official MCP SDK's stdio client starts the relay, which carries its messages to Norl's agent
// server running in this process: initialize, tools/list, a call, a call refused by level, a bad
// token, and the server gone.
TEST(RelayWithAgentServer, OfficialStdioClientThroughTheRelay) {
  const fs::path peers = fs::path(NORL_SOURCE_DIR) / "tests/peers";
  if (!fs::exists(peers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed under tests/peers (./dev test installs it)";

  // mkdtemp() writes the final name over the X's, so the string must be writable and holds the
  // real path afterwards.
  std::string folder = (fs::temp_directory_path() / "norl-relay-agent-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  fs::create_directories(fs::path(folder) / "data");
  ::setenv("XDG_DATA_HOME", (fs::path(folder) / "data").c_str(), 1);
  FixedClock clock(dateFromSeconds(1796000000));
  ManualMainQueue queue(clock);
  auto store = std::make_unique<NorlStore>((fs::path(folder) / "norl.sqlite").string(), queue);

  // The real tool table; get_today answers with what it was given, the rest stay as they are.
  std::vector<NorlTool> tools = NorlTools::all();
  for (NorlTool& tool : tools) {
    if (tool.name == "get_today") {
      // Echoes the agent's name and the raw arguments, so the reply proves both whom the token
      // stood for and that the arguments arrived intact.
      tool.run = [](const ToolArgs& args, const ToolContext& ctx) {
        return JSONValue::object({{"agent", ctx.agent.name}, {"args", JSONValue(args.raw)}});
      };
    }
  }
  AgentServer::Options options;
  // The options hold pointers to these locals, which must therefore outlive the server.
  options.clock = &clock;
  options.tools = &tools;
  // Port 0 lets the system choose a free port, so the endpoint is read after start().
  options.port = 0;
  auto server = AgentServer::make(*store, nullptr, std::make_shared<MemoryAgentSecrets>(), options);
  server->start();
  const std::string endpoint = server->endpoint();  // the port listened on, gone after the stop
  const auto [agent, token] =
      server->createAgent("Desktop agent", AgentClient::claudeDesktop, AgentLevel::read);

  {
    Child client({"node", (fs::path(NORL_SOURCE_DIR) / "tests/relay/e2e/relay-agent-client.mjs"),
                  NORL_RELAY_PROGRAM, endpoint, token, "norl_cd_notavalidtoken"});
    const std::optional<std::string> upLine = client.readLine();
    ASSERT_TRUE(upLine.has_value()) << "the client gave no answer";
    const JSONValue up = JSONValue::parse(*upLine);
    EXPECT_EQ(text(up.find("serverVersion")->find("name")), "norl");
    // A read-level agent is offered the read tools only.
    const auto readTools = std::count_if(
        tools.begin(), tools.end(), [](const NorlTool& t) { return t.level == AgentLevel::read; });
    // Counted from the tool table, so adding a tool does not break the test.
    EXPECT_EQ(up.find("tools")->arrayValue()->size(), static_cast<size_t>(readTools));
    const JSONValue* read = up.find("read");
    EXPECT_EQ(read->find("isError")->boolValue(), false) << *upLine;
    EXPECT_EQ(text((*read->find("content")->arrayValue())[0].find("text")),
              R"({"agent":"Desktop agent","args":{"via":"relay"}})");
    const JSONValue* refused = up.find("refused");
    // A refusal by level comes back as a tool result marked as an error, not as a protocol error.
    EXPECT_EQ(refused->find("isError")->boolValue(), true) << *upLine;
    // A lone surrogate reads as U+FFFD and the call is answered; an id with a fraction is refused
    // as no id at all.
    const JSONValue* surrogate = up.find("surrogate");
    ASSERT_NE(surrogate->find("content"), nullptr) << *upLine;
    EXPECT_EQ(text((*surrogate->find("content")->arrayValue())[0].find("text")),
              R"({"agent":"Desktop agent","args":{"via":"Budget )"
              "\xef\xbf\xbd"
              R"("}})");
    EXPECT_EQ(
        text(up.find("fractionalId")),
        R"({"error":{"code":-32600,"message":"id must be a string or a number"},"id":null,"jsonrpc":"2.0"})");
    const JSONValue* badToken = up.find("badToken");
    EXPECT_EQ(badToken->find("code")->encoded(), "-32000") << *upLine;
    EXPECT_NE(text(badToken->find("message"))
                  .find("Norl refused the token. Create a new one in Norl's Settings."),
              std::string::npos)
        << *upLine;
    EXPECT_EQ(text(up.find("badTokenStderr")), "norl-mcp-relay: Norl refused the token (401)\n");

    server->stop();
    client.writeLine("stopped");
    const std::optional<std::string> goneLine = client.readLine();
    ASSERT_TRUE(goneLine.has_value()) << "the client gave no answer after the server stopped";
    const JSONValue gone = JSONValue::parse(*goneLine);
    const JSONValue* error = gone.find("error");
    ASSERT_NE(error->find("code"), nullptr) << *goneLine;
    EXPECT_EQ(error->find("code")->encoded(), "-32000");
    EXPECT_NE(text(error->find("message"))
                  .find("Norl is not reachable at " + endpoint +
                        ". Is the app running with the agent server on?"),
              std::string::npos)
        << *goneLine;
    EXPECT_NE(text(gone.find("stderr")).find("norl-mcp-relay: request failed: "), std::string::npos)
        << *goneLine;
    // The client must end by itself with 0; this call has no time limit.
    EXPECT_EQ(client.wait(), 0);
  }
  // The server was made with a reference to the store, so it goes first.
  server.reset();
  store.reset();
  // With an error code remove_all() reports failure without throwing, so a leftover folder does
  // not fail the test.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace norl
