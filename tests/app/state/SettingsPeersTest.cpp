// The settings helpers against real peers: the agent server with the official MCP client using
// the connect sheet's token, Python's TOML and JSON readers on the connect snippets, and
// desktop-file-validate on the autostart entry.
#include <gtest/gtest.h>
#include <stdio.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "agents/server/AgentSecrets.h"
#include "agents/server/AgentServer.h"
#include "app/state/settings/LoginItem.h"
#include "app/state/settings/SettingsModels.h"
#include "app/support/AppFixture.h"
#include "core/store/NorlStore.h"

namespace norl {
namespace {

// Runs the command through the shell and returns its standard output. Errors are included only if
// the command redirects them, which is why the callers add 2>&1. The status is the raw value from
// pclose: 0 means a clean exit, and other values are a wait status, not the plain exit code.
std::string run(const std::string& command, int* status = nullptr) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // Waits for the command to end, so files it used can be changed afterwards.
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return output;
}

// Builds an agent server over the environment's workspace with its secrets in memory. SetUp does
// not start it; a test that needs connections calls start() itself.
class SettingsPeers : public AppFixture {
 protected:
  void SetUp() override {
    makeEnv();
    AgentServer::Options options;
    options.relayPath = "/usr/lib/norl/norl-mcp-relay";
    // A port the system picks, so parallel runs never race for one.
    options.port = 0;
    server = AgentServer::make(env->workspace(), secrets, options);
    env->setAgentServer(server);
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // The sheet is rebuilt by update(), so reading it through here gives the current state and not
  // that of an earlier call.
  QVariantMap sheetFor(ConnectAgentModel& model) {
    model.update();
    return model.sheet();
  }

  std::shared_ptr<AgentSecretStoring> secrets = std::make_shared<MemoryAgentSecrets>();
  std::shared_ptr<AgentServer> server;
};

TEST_F(SettingsPeers, TheSheetsTokenConnectsTheOfficialClient) {
  const std::filesystem::path peers = std::filesystem::path(NORL_SOURCE_DIR) / "tests/peers";
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed under tests/peers (./dev test installs it)";
  server->start();

  ConnectAgentModel sheet;
  sheet.setClient(QStringLiteral("claudeCode"));
  sheet.setEnv(env.get());
  // Creates the agent record if this client has none yet. The checks below expect one, named
  // "Claude", with the send level.
  sheet.prepare();
  deliver();
  const std::vector<AgentRecord> agents = env->connectedAgents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].name, "Claude");
  EXPECT_EQ(agents[0].level, AgentLevel::send);
  const std::string token = server->token(agents[0].id).value();

  QVariantMap shown = sheetFor(sheet);
  const QString command = shown.value(QStringLiteral("command")).toString();
  EXPECT_FALSE(command.contains(QString::fromStdString(token))) << "the token never shows whole";
  // What shows is the first 8 characters of the token followed by 8 bullets, so the owner can
  // recognise it without it being readable.
  EXPECT_TRUE(
      command.contains(QString::fromStdString(token.substr(0, 8)) + QString(8, QChar(0x2022))));
  EXPECT_EQ(shown.value(QStringLiteral("status")).toString().toStdString(),
            "Waiting for Claude Code to connect");

  sheet.copy();
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(copied.contains(QString::fromStdString(token))) << "Copy puts the whole command";
  EXPECT_TRUE(
      copied.startsWith(QStringLiteral("claude mcp add --transport http --scope user norl ")));
  EXPECT_EQ(env->ui()->toastText().toStdString(), "Copied. Paste it in your terminal.");

  int status = 0;
  // Passes the endpoint, the sheet's token and then a token that belongs to no agent. The script's
  // exit status decides, and its output is printed if it fails.
  const std::string output =
      run("node " + (peers / "mcp-agent-client.mjs").string() + " " + server->endpoint() + " " +
              token + " norl_ag_notavalidtoken 2>&1",
          &status);
  ASSERT_EQ(status, 0) << output;
  // The client's calls reach the server outside this thread, so their effect on the agent's record
  // is delivered before the sheet is read again.
  deliver();
  shown = sheetFor(sheet);
  EXPECT_TRUE(shown.value(QStringLiteral("connected")).toBool());
  EXPECT_EQ(shown.value(QStringLiteral("status")).toString().toStdString(),
            "Claude Code is connected");

  // Opening the sheet again shows the same agent's command and makes no second agent.
  ConnectAgentModel again;
  again.setClient(QStringLiteral("claudeCode"));
  again.setEnv(env.get());
  again.prepare();
  deliver();
  EXPECT_EQ(env->connectedAgents().size(), 1u);
  // An equal command means the same token start, so the second sheet reused the first agent's
  // token.
  EXPECT_EQ(sheetFor(again).value(QStringLiteral("command")), command);
}

TEST_F(SettingsPeers, SnippetsReadAsTomlAndJson) {
  const auto [agent, token] = server->createAgent("Codex", AgentClient::codex, AgentLevel::send);
  QTemporaryDir dir;

  // The Codex table (the export line belongs to the shell profile).
  std::string codex = server->connectSnippet(AgentClient::codex, token);
  // Cuts the snippet before the shell part, which is not TOML. If the marker is absent, find gives
  // npos and the whole text is kept, so the reader below would have to accept it all.
  codex = codex.substr(0, codex.find("\n# In ~/"));
  // The temporary stream is closed at the end of this statement, so Python reads a complete file.
  std::ofstream(dir.filePath(QStringLiteral("config.toml")).toStdString()) << codex;
  int status = 0;
  std::string out =
      run("python3 -c 'import tomllib,sys;t=tomllib.load(open(sys.argv[1],\"rb\"));"
          "s=t[\"mcp_servers\"][\"norl\"];print(s[\"url\"]);"
          "print(s[\"bearer_token_env_var\"])' " +
              dir.filePath(QStringLiteral("config.toml")).toStdString() + " 2>&1",
          &status);
  ASSERT_EQ(status, 0) << out;
  // The expected address is asked of the server rather than written out, since the system picks
  // the port.
  EXPECT_EQ(out, server->endpoint() + "\nNORL_TOKEN\n");

  // The Claude Desktop entry after its comment line.
  std::string desktop = server->connectSnippet(AgentClient::claudeDesktop, token);
  // JSON has no comments, so the first line has to go before the file can be parsed.
  desktop = desktop.substr(desktop.find('\n') + 1);
  std::ofstream(dir.filePath(QStringLiteral("desktop.json")).toStdString()) << desktop;
  out = run(
      "python3 -c 'import json,sys;n=json.load(open(sys.argv[1]))[\"mcpServers\"][\"norl\"];"
      "print(n[\"command\"]);print(n[\"env\"][\"NORL_URL\"]);print(n[\"env\"][\"NORL_TOKEN\"])' " +
          dir.filePath(QStringLiteral("desktop.json")).toStdString() + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "/usr/lib/norl/norl-mcp-relay\n" + server->endpoint() + "\n" + token + "\n");
}

TEST(LoginItemTest, EntryPassesTheDesktopFileValidator) {
  QTemporaryDir dir;
  struct Row {
    const char* program;
    const char* exec;
  };
  // The last row shows both layers of escaping. Inside the quotes, $ gets a backslash and a
  // backslash is doubled; then the desktop file's string rules double each backslash again. So a$b
  // becomes a\\$b, b\c becomes b\\\\c, and 50% becomes 50%% because a single percent sign starts a
  // field code.
  for (const Row& row : std::initializer_list<Row>{
           {"/usr/bin/norl", "Exec=/usr/bin/norl"},
           {"/opt/My Apps/norl", "Exec=\"/opt/My Apps/norl\""},
           {"/opt/a$b\\c/50%/norl", "Exec=\"/opt/a\\\\$b\\\\\\\\c/50%%/norl\""}}) {
    // The autostart folder does not exist yet in the temporary directory, so switching on has to
    // create it.
    const LoginItem item(std::filesystem::path(dir.path().toStdString()) / "autostart",
                         QString::fromUtf8(row.program));
    item.set(true);
    ASSERT_TRUE(item.isSet());
    QFile file(QString::fromStdString(item.path().string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The added newline makes sure the entry ends there and carries nothing after the expected
    // text.
    EXPECT_TRUE(text.contains(QString::fromUtf8(row.exec) + QChar('\n'))) << text.toStdString();
    // The validator is optional: without it the exact text is still checked. Where it is present,
    // warnings count too, because its output has to be empty.
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
      int status = 0;
      const std::string out =
          run("desktop-file-validate " + item.path().string() + " 2>&1", &status);
      EXPECT_EQ(status, 0) << row.program << ": " << out;
      EXPECT_EQ(out, "") << row.program;
    }
    item.set(false);
    EXPECT_FALSE(item.isSet());
  }
  // Nowhere to write: the switch reports a failure instead of pretending.
  const LoginItem nowhere("/proc/norl-no-such-folder/autostart", QStringLiteral("/usr/bin/norl"));
  EXPECT_THROW(nowhere.set(true), std::runtime_error);
}

}  // namespace
}  // namespace norl
