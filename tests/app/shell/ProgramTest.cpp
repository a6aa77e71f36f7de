// The norl program as a process: the headless demo with its agent server, driven by the official
// MCP client, and a norl:// link handed from a second launch to the first.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <vector>

#include "agents/mcp/JSONValue.h"
#include "core/models/AgentRecord.h"
#include "core/models/AppSettings.h"
#include "core/models/Conversation.h"
#include "core/secrets/Tokens.h"
#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {

// How long a test waits on a program, for a line it prints or for its end once asked to quit
// (Norl bounds its own quit to seconds): only a program that hangs reaches it on a busy machine.
constexpr int kQuitWait = 90000;

// One norl process with folders of its own: home, data, runtime and temporary folder.
class Program {
 public:
  Program() {
    for (const char* d : {"home", "data", "config", "runtime", "tmp"}) QDir(root.path()).mkpath(d);
    QFile::setPermissions(path("runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", path("home"));
    env.insert("XDG_DATA_HOME", path("data"));
    env.insert("XDG_CONFIG_HOME", path("config"));
    env.insert("XDG_RUNTIME_DIR", path("runtime"));
    env.insert("TMPDIR", path("tmp"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
  }
  ~Program() {
    for (auto* p : processes) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
      delete p;
    }
  }
  QString path(const char* sub) const { return root.filePath(QString::fromLatin1(sub)); }

  QProcess* start(const QStringList& args) {
    auto* p = new QProcess;
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(QStringLiteral(NORL_PROGRAM), args);
    processes.push_back(p);
    return p;
  }

  // Reads the process's output until a line matches; gives the match (none when it ended first).
  std::optional<QRegularExpressionMatch> waitFor(QProcess* p, const QString& pattern,
                                                 int ms = kQuitWait) {
    const QRegularExpression re(pattern);
    for (;;) {
      while (p->canReadLine()) {
        const QString line = QString::fromUtf8(p->readLine());
        seen += line;
        auto m = re.match(line);
        if (m.hasMatch()) return m;
      }
      if (p->state() == QProcess::NotRunning || !p->waitForReadyRead(ms)) return std::nullopt;
    }
  }

  QTemporaryDir root;
  QProcessEnvironment env;
  std::vector<QProcess*> processes;
  QString seen;
};

std::string runCommand(const std::string& command) {
  std::string output;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) output = "exit " + std::to_string(status) + ": " + output;
  return output;
}

// A port the kernel hands out, given back at once: good enough for one listener.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

TEST(ProgramTest, HeadlessDemoRunsOnAThrowAwayStoreAndQuitsOnSigterm) {
  Program norl;
  QProcess* demo = norl.start({"--demo"});
  auto store = norl.waitFor(demo, "Demo store at (\\S+)");
  ASSERT_TRUE(store) << norl.seen.toStdString();
  const QString folder = store->captured(1).trimmed();
  EXPECT_TRUE(folder.startsWith(norl.path("tmp") + "/norl-demo-")) << folder.toStdString();
  // Its agent server's port is the demo's own, whether or not another program holds it.
  ASSERT_TRUE(norl.waitFor(demo, "listening on 127\\.0\\.0\\.1:4318|did not start"))
      << norl.seen.toStdString();

  ::kill(static_cast<pid_t>(demo->processId()), SIGTERM);
  // Norl bounds its own quit; this only waits for it, however busy the machine.
  ASSERT_TRUE(demo->waitForFinished(kQuitWait)) << norl.seen.toStdString();
  EXPECT_EQ(demo->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(demo->exitCode(), 0);
  // The owner's store was never made, and the demo's went with it.
  EXPECT_FALSE(QFile::exists(norl.path("data") + "/Norl/norl.sqlite"));
  EXPECT_FALSE(QFile::exists(folder));
}

TEST(ProgramTest, ServesAgentsOnItsPortAndQuitsOnSigterm) {
  const std::filesystem::path peers = std::filesystem::path(NORL_SOURCE_DIR) / "tests/peers";
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed under tests/peers (./dev test installs it)";
  Program norl;
  const std::string token = Tokens::make("cc");
  // The port is chosen here and bound by norl later, so another program may take it in between:
  // a start that finds its port in use is tried again on a fresh one, a few times.
  QProcess* p = nullptr;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !p; ++attempt) {
    port = freePort();
    ASSERT_GT(port, 0);
    {
      QDir().mkpath(norl.path("data") + "/Norl");
      FixedClock clock(std::chrono::system_clock::now());
      ManualMainQueue queue(clock);
      NorlStore store((norl.path("data") + "/Norl/norl.sqlite").toStdString(), queue);
      store.updateSettings([port](AppSettings& s) {
        s.serverEnabled = true;
        s.serverPort = port;
      });
      store.save(AgentRecord("test-agent", "Test agent", AgentClient::claudeCode, AgentLevel::read,
                             Tokens::hash(token), false));
    }
    QProcess* started = norl.start({});
    auto listening = norl.waitFor(
        started, "listening on 127\\.0\\.0\\.1:" + QString::number(port) + "\\b|did not start.*");
    ASSERT_TRUE(listening) << norl.seen.toStdString();
    if (!listening->captured(0).startsWith(QStringLiteral("did not start"))) {
      p = started;
      break;
    }
    ASSERT_TRUE(listening->captured(0).endsWith(QStringLiteral("is already in use")))
        << norl.seen.toStdString();
    ::kill(static_cast<pid_t>(started->processId()), SIGTERM);
    ASSERT_TRUE(started->waitForFinished(kQuitWait));
  }
  ASSERT_TRUE(p) << "another program took every port chosen\n" << norl.seen.toStdString();
  const QString address = QStringLiteral("127.0.0.1:%1").arg(port);

  // Without a token the server refuses.
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write("POST /mcp HTTP/1.1\r\nHost: " + address.toLatin1() +
               "\r\nContent-Type: application/json\r\n"
               "Accept: application/json, text/event-stream\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(socket.waitForReadyRead(5000));
  EXPECT_TRUE(socket.readAll().startsWith("HTTP/1.1 401"));

  const std::string output =
      runCommand("node " + (peers / "mcp-agent-client.mjs").string() + " http://" +
                 address.toStdString() + "/mcp " + token + " norl_cc_notavalidtoken 2>&1");
  const JSONValue seen = JSONValue::parse(output);
  ASSERT_TRUE(seen.find("tools")) << output;
  EXPECT_GT(seen.find("tools")->arrayValue()->size(), 5u) << output;
  EXPECT_NE(seen.find("badToken")->stringValue()->find("A valid bearer token is required"),
            std::string::npos)
      << output;

  ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
  ASSERT_TRUE(p->waitForFinished(kQuitWait));
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0);
}

// One search of the agent server's search tool, sent over its own connection and left to run.
std::unique_ptr<QTcpSocket> askToSearch(int port, const std::string& token, const char* query) {
  auto socket = std::make_unique<QTcpSocket>();
  socket->connectToHost("127.0.0.1", static_cast<quint16>(port));
  if (!socket->waitForConnected(kQuitWait)) return nullptr;
  const QByteArray body =
      QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                 R"("search_conversations","arguments":{"query":")") +
      query + R"("}}})";
  socket->write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                QByteArray::fromStdString(token) +
                "\r\nContent-Type: application/json\r\n"
                "Accept: application/json, text/event-stream\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n" + body);
  socket->flush();
  return socket;
}

// A quit while agents search a store of an earlier Norl, whose search index is being made again
// in the background: every piece stops at once, and the program ends by itself, well before
// its guard would end it.
TEST(ProgramTest, QuitsPromptlyWhileAgentsSearchAndTheIndexIsMadeAgain) {
  Program norl;
  const std::string token = Tokens::make("cc");
  const int port = freePort();
  ASSERT_GT(port, 0);
  {
    QDir().mkpath(norl.path("data") + "/Norl");
    FixedClock clock(std::chrono::system_clock::now());
    ManualMainQueue queue(clock);
    const std::string file = (norl.path("data") + "/Norl/norl.sqlite").toStdString();
    {
      NorlStore store(file, queue);
      store.updateSettings([port](AppSettings& s) {
        s.serverEnabled = true;
        s.serverPort = port;
        s.onboardingDone = true;
      });
      store.save(AgentRecord("test-agent", "Test agent", AgentClient::claudeCode, AgentLevel::read,
                             Tokens::hash(token), false));
      // Enough that making the index again takes a while, and a search of a common word too.
      std::vector<Conversation> batch;
      for (int i = 0; i < 300000; ++i) {
        const std::string id = "c" + std::to_string(i);
        batch.emplace_back(id, "a", "t" + id, "Meeting minutes " + std::to_string(i % 977),
                           std::vector<Person>{Person("Mia " + std::to_string(i % 89),
                                                      "mia" + std::to_string(i % 89) + "@ex.test")},
                           "More notes from the meeting about the move", dateFromSeconds(1e9 + i),
                           false, ConversationState::needsYou, Actor::rule("Norl"),
                           std::vector<std::string>{}, false, 1, false);
        if (batch.size() == 10000) {
          store.saveAll(batch);
          batch.clear();
        }
      }
    }
    // The index as an earlier Norl left it: its version says another way of cutting words.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE kv SET value='1 icu 72.1 kinds conversation event message "
                           "today' WHERE key='store:searchIndex'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
  QProcess* p = norl.start({});
  ASSERT_TRUE(norl.waitFor(p, "Building the search index of .* again")) << norl.seen.toStdString();
  ASSERT_TRUE(norl.waitFor(p, "listening on 127\\.0\\.0\\.1:" + QString::number(port) + "\\b"))
      << norl.seen.toStdString();

  // One quick search answered, so the server takes requests; then several long ones at once, and
  // the quit while they run.
  auto first = askToSearch(port, token, "zebra");
  ASSERT_TRUE(first);
  QByteArray answer;
  while (!answer.contains("\"conversations") && first->waitForReadyRead(kQuitWait))
    answer += first->readAll();
  ASSERT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
  std::vector<std::unique_ptr<QTcpSocket>> running;
  for (const char* query : {"m", "\\\"meeting minutes\\\"", "mo", "from:mia7@ex.test"}) {
    running.push_back(askToSearch(port, token, query));
    ASSERT_TRUE(running.back());
  }
  ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
  ASSERT_TRUE(p->waitForFinished(kQuitWait)) << norl.seen.toStdString();
  norl.seen += QString::fromUtf8(p->readAll());
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0);
  EXPECT_FALSE(norl.seen.contains("did not finish quitting")) << norl.seen.toStdString();
  // On a fast, idle machine the index is whole before the first search is answered, and the quit
  // met the old index's removal instead, which has a test of its own.
  if (norl.seen.contains("Built the search index again"))
    GTEST_SKIP() << "the index was whole before the quit" << norl.seen.toStdString();
}

// A quit while the search index a rebuilt one replaced is emptied (a store of an earlier Norl,
// indexed again at the start) ends without the guard, and a later start finishes the emptying.
TEST(ProgramTest, QuitsPromptlyWhileTheReplacedIndexIsRemovedAndALaterStartFinishes) {
  Program norl;
  QDir().mkpath(norl.path("data") + "/Norl");
  const std::string file = (norl.path("data") + "/Norl/norl.sqlite").toStdString();
  {
    FixedClock clock(std::chrono::system_clock::now());
    ManualMainQueue queue(clock);
    NorlStore store(file, queue);
    store.updateSettings([](AppSettings& s) { s.onboardingDone = true; });
    std::vector<Conversation> batch;
    for (int i = 0; i < 100000; ++i) {
      const std::string id = "c" + std::to_string(i);
      batch.emplace_back(
          id, "a", "t" + id, "Meeting minutes " + std::to_string(i % 977),
          std::vector<Person>{Person("Mia", "mia" + std::to_string(i % 89) + "@ex.test")},
          "More notes", dateFromSeconds(1e9 + i), false, ConversationState::needsYou,
          Actor::rule("Norl"), std::vector<std::string>{}, false, 1, false);
      if (batch.size() == 10000) {
        store.saveAll(batch);
        batch.clear();
      }
    }
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "UPDATE kv SET value='1 icu 72.1 kinds conversation event message today' "
                         "WHERE key='store:searchIndex'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const auto quit = [&](QProcess* p) {
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(kQuitWait)) << norl.seen.toStdString();
    norl.seen += QString::fromUtf8(p->readAll());
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_FALSE(norl.seen.contains("did not finish quitting")) << norl.seen.toStdString();
  };
  QProcess* first = norl.start({});
  ASSERT_TRUE(norl.waitFor(first, "Removing the search index the new one replaced"))
      << norl.seen.toStdString();
  quit(first);
  // Most often the quit comes between its steps; else it was done before.
  if (norl.seen.contains("Stopped removing the replaced search index")) {
    QProcess* second = norl.start({});
    ASSERT_TRUE(norl.waitFor(second, "Removed the search index the new one replaced"))
        << norl.seen.toStdString();
    quit(second);
  } else {
    EXPECT_TRUE(norl.seen.contains("Removed the search index the new one replaced"))
        << norl.seen.toStdString();
  }
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%old%'", -1,
                               &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// --help prints the usage and leaves: no store, no instance socket, no agent server, no window.
TEST(ProgramTest, HelpPrintsTheUsageAndStartsNothing) {
  for (const QStringList& args : {QStringList{"--help"}, QStringList{"--demo", "-h"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    Program norl;
    QProcess* help = norl.start(args);
    ASSERT_TRUE(help->waitForFinished(kQuitWait)) << "still running";
    EXPECT_EQ(help->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(help->exitCode(), 0);
    const QString out = QString::fromUtf8(help->readAll());
    EXPECT_TRUE(out.startsWith("Usage: norl")) << out.toStdString();
    EXPECT_TRUE(out.contains("--demo")) << out.toStdString();
    for (const char* folder : {"data", "runtime", "tmp"})
      EXPECT_TRUE(
          QDir(norl.path(folder))
              .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
          << folder;
  }
}

TEST(ProgramTest, SecondLaunchHandsItsLinkToTheFirst) {
  Program norl;
  QProcess* first = norl.start({});
  ASSERT_TRUE(norl.waitFor(first, "Norl is running")) << norl.seen.toStdString();

  QProcess* second = norl.start({"norl://slack-auth?code=abc&state=xyz"});
  ASSERT_TRUE(second->waitForFinished(kQuitWait));
  EXPECT_EQ(second->exitCode(), 0);
  auto handed = norl.waitFor(first, "A later launch handed over (\\S+)");
  ASSERT_TRUE(handed) << norl.seen.toStdString();
  // Only where the link leads is logged, never its code.
  EXPECT_EQ(handed->captured(1), "norl://slack-auth");
  EXPECT_EQ(first->state(), QProcess::Running);

  ::kill(static_cast<pid_t>(first->processId()), SIGINT);
  ASSERT_TRUE(first->waitForFinished(kQuitWait));
  EXPECT_EQ(first->exitCode(), 0);
}

// Two login sessions (two runtime folders) of one owner: the second Norl does not open the store
// the first has open, and says why.
TEST(ProgramTest, ALaunchFromAnotherSessionLeavesTheStoreToTheFirst) {
  Program norl;
  QProcess* first = norl.start({});
  ASSERT_TRUE(norl.waitFor(first, "Norl is running")) << norl.seen.toStdString();

  Program otherSession;
  otherSession.env.insert("XDG_DATA_HOME", norl.path("data"));
  QProcess* second = otherSession.start({});
  auto said = otherSession.waitFor(second, "Could not open the store.*|Norl is running;");
  ASSERT_TRUE(said) << otherSession.seen.toStdString();
  EXPECT_EQ(said->captured(0).trimmed(),
            "Could not open the store, running on an empty one in memory: Norl is running in "
            "another session");
  ::kill(static_cast<pid_t>(second->processId()), SIGTERM);
  EXPECT_TRUE(second->waitForFinished(kQuitWait)) << otherSession.seen.toStdString();
  EXPECT_EQ(first->state(), QProcess::Running);

  // Once the first is gone, a launch from the other session opens the store.
  ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
  ASSERT_TRUE(first->waitForFinished(kQuitWait));
  QProcess* third = otherSession.start({});
  ASSERT_TRUE(otherSession.waitFor(third, "Norl is running;")) << otherSession.seen.toStdString();
  ::kill(static_cast<pid_t>(third->processId()), SIGTERM);
  EXPECT_TRUE(third->waitForFinished(kQuitWait));
}

// The store cannot be opened, so a notice waits for the owner before the main loop runs: a
// SIGTERM then still ends Norl.
TEST(ProgramTest, ASigtermWhileTheStartUpNoticeIsShownEndsNorl) {
  Program norl;
  QFile blocker(norl.path("data") + "/Norl");  // a file where the data folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  QProcess* p = norl.start({});
  ASSERT_TRUE(norl.waitFor(p, "Could not open the store")) << norl.seen.toStdString();
  // The signal may come before the notice is up or while it is.
  ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
  EXPECT_TRUE(p->waitForFinished(kQuitWait)) << norl.seen.toStdString();
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0);
}

// Holds the owner's store locked, so a launch waits in its start-up, before its loop runs, until
// released.
class StoreHold {
 public:
  explicit StoreHold(const QString& dataFolder) {
    QDir().mkpath(dataFolder + "/Norl");
    const QByteArray path = QFile::encodeName(dataFolder + "/Norl/norl.sqlite");
    sqlite3_open(path.constData(), &db_);
    sqlite3_exec(db_, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; CREATE TABLE held(x);", nullptr,
                 nullptr, nullptr);
  }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~StoreHold() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

TEST(ProgramTest, ALaunchDuringTheFirstOnesStartUpHandsOverAndEnds) {
  Program norl;
  StoreHold hold(norl.path("data"));
  QProcess* first = norl.start({});
  ASSERT_TRUE(norl.waitFor(first, "Later launches hand over to")) << norl.seen.toStdString();

  // The first is still opening its store: its loop has not run yet.
  QProcess* second = norl.start({});
  ASSERT_TRUE(second->waitForFinished(9000)) << "a second Norl started";
  EXPECT_EQ(second->exitCode(), 0) << second->readAll().toStdString();
  EXPECT_FALSE(norl.seen.contains("Norl is running")) << norl.seen.toStdString();

  hold.release();
  ASSERT_TRUE(norl.waitFor(first, "A later launch handed over show")) << norl.seen.toStdString();
  ::kill(static_cast<pid_t>(first->processId()), SIGINT);
  ASSERT_TRUE(first->waitForFinished(kQuitWait));
}

TEST(ProgramTest, ALaunchThatGetsNoAnswerLeavesTheSocketAlone) {
  Program norl;
  QProcess* first = norl.start({});
  ASSERT_TRUE(norl.waitFor(first, "Norl is running")) << norl.seen.toStdString();
  const QString socket = norl.path("runtime") + "/norl-instance";
  ASSERT_TRUE(QFile::exists(socket));

  // A first instance that cannot answer (stopped here) is not taken over on a time-out.
  ::kill(static_cast<pid_t>(first->processId()), SIGSTOP);
  QProcess* second = norl.start({});
  const bool ended = second->waitForFinished(20000);
  ::kill(static_cast<pid_t>(first->processId()), SIGCONT);
  ASSERT_TRUE(ended) << "a second Norl started";
  EXPECT_NE(second->exitCode(), 0);
  EXPECT_TRUE(second->readAll().contains("did not answer"));
  EXPECT_TRUE(QFile::exists(socket));

  // Answering again, the first still takes later launches.
  QProcess* third = norl.start({});
  ASSERT_TRUE(third->waitForFinished(kQuitWait));
  EXPECT_EQ(third->exitCode(), 0);
  ASSERT_TRUE(norl.waitFor(first, "A later launch handed over show")) << norl.seen.toStdString();
  ::kill(static_cast<pid_t>(first->processId()), SIGINT);
  ASSERT_TRUE(first->waitForFinished(kQuitWait));
}

}  // namespace
}  // namespace norl
