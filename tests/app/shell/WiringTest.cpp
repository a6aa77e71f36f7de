/*
 * Checks how the app is put together at launch and taken apart at quit. The WiringTest cases call
 * installServices on a fixture environment and look at which services it chose and how their
 * callbacks reach the UI. The BootstrapTest cases build a whole Bootstrap on temporary folders, in
 * demo and normal mode, and follow which store it opens, what it falls back to and what it tells
 * the owner. Destroying the Bootstrap is the quit, so several tests end its scope on purpose and
 * check afterwards what is left. The two longest ones have threads or child programs still at work
 * at that moment.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <future>
#include <thread>

#include "agents/runs/ShutdownGate.h"
#include "agents/server/AgentSecrets.h"
#include "app/shell/Bootstrap.h"
#include "app/shell/Wiring.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/support/AppFixture.h"
#include "core/models/TodayItem.h"
#include "core/store/InstructionsFile.h"
#include "core/store/NorlStore.h"
#include "core/workspace/Workspace.h"
#include "sources/SourceConnector.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// A runner that reports one client's program installed and records what it was given.
class FakeRealRunner : public HandoffRunning {
 public:
  explicit FakeRealRunner(AgentClient installed) : installed_(installed) {}
  std::string start(const std::string&, const std::vector<HandoffTarget>&,
                    std::optional<AgentClient> client) override {
    // Keeps the client exactly as it came, an empty one included, so a test can tell whether the
    // caller filled it in. The fixed id "real-1" shows which runner took the start.
    started.push_back(client);
    return "real-1";
  }
  void stop(const std::string& id) override { stopped.push_back(id); }
  Availability availability(AgentClient client) override {
    // A default Availability stands for a program that is not installed.
    return client == installed_ ? Availability{true, "2.0"} : Availability{};
  }
  std::vector<std::string> discoverServers(AgentClient) override { return {"granola"}; }
  std::vector<std::optional<AgentClient>> started;
  std::vector<std::string> stopped;

 private:
  AgentClient installed_;
};

// Adds to the app fixture the options that keep the wiring away from the machine: secrets in
// memory, a temporary home and no probing of programs.
class WiringTest : public AppFixture {
 protected:
  WiringOptions wiring() {
    WiringOptions o;
    o.agentSecrets = std::make_shared<MemoryAgentSecrets>();
    o.handoffHome = home.path().toStdString();
    o.probePrograms = false;
    // A pointer to the fixture's clock, which therefore has to outlive the services wired with it.
    o.preview.clock = &clock;
    return o;
  }
  QTemporaryDir home;
};

TEST_F(WiringTest, StoredDemoModeGivesTheSampleServices) {
  // The mode has to be stored before installServices runs, which picks the services by it.
  store.updateSettings([](AppSettings& s) { s.demoMode = true; });
  AppEnvironment& app = makeEnv();
  installServices(app, wiring());
  EXPECT_NE(dynamic_cast<PreviewRoutine*>(app.routine().get()), nullptr);
  EXPECT_NE(dynamic_cast<SampleHandoffRunner*>(app.handoffRunner().get()), nullptr);
  ASSERT_TRUE(app.agentServer());
  EXPECT_FALSE(app.agentServer()->isRunning());  // the caller starts it
  EXPECT_TRUE(app.accountConnector());
  EXPECT_TRUE(app.sourceConnector());
  EXPECT_TRUE(app.workspace().onResolveTodayItem);
}

// Covers the routing between the two runners: a client the real runner reports as installed goes
// there, Claude Code otherwise plays in the preview, and Claude Desktop is offered by neither.
TEST_F(WiringTest, SampleRunnerSendsInstalledProgramsToTheRealRunner) {
  AppEnvironment& app = makeEnv();
  auto real = std::make_shared<FakeRealRunner>(AgentClient::codex);
  PreviewHandoffRunner::Options quick;
  // Returns at once, true unless a stop was asked for, so the preview's steps follow one another
  // without real waiting.
  quick.sleep = [](double, std::stop_token stop) { return !stop.stop_requested(); };
  auto preview = std::make_shared<PreviewHandoffRunner>(store, app.workspace(), quick);
  SampleHandoffRunner runner(real, preview, store);

  EXPECT_EQ(runner.availability(AgentClient::codex), (HandoffRunning::Availability{true, "2.0"}));
  EXPECT_EQ(runner.availability(AgentClient::claudeCode),
            (HandoffRunning::Availability{true, "preview"}));
  EXPECT_EQ(runner.availability(AgentClient::claudeDesktop), HandoffRunning::Availability{});
  EXPECT_EQ(runner.discoverServers(AgentClient::codex), std::vector<std::string>{"granola"});

  // Without a client the stored hand-off client decides; the client goes on unchanged.
  store.updateSettings([](AppSettings& s) { s.handoff.client = AgentClient::codex; });
  // The stored client codex is installed, so the real runner takes this one. It still gets nullopt
  // and not codex, as the next two checks show.
  EXPECT_EQ(runner.start("x", {}, std::nullopt), "real-1");
  ASSERT_EQ(real->started.size(), 1u);
  EXPECT_EQ(real->started[0], std::nullopt);
  const std::string previewId = runner.start("x", {}, AgentClient::claudeCode);
  EXPECT_NE(previewId, "real-1");
  // Still one start, so the preview's hand-off did not reach the real runner as well.
  EXPECT_EQ(real->started.size(), 1u);
  // Lets the preview's run come to its end before the stop, so no work on the store is left when
  // the test's objects go.
  preview->waitForRuns();
  runner.stop(previewId);
  // The stop is passed to the real runner even though the id came from the preview.
  EXPECT_EQ(real->stopped, std::vector<std::string>{previewId});
}

// Calls the callback that installServices hung on the connector, once with a message and once with
// an exception. Both outcomes must raise the revision by one, so a failed sign-in refreshes its
// observers just as a successful one does.
TEST_F(WiringTest, LateSlackSignInShowsItsToastAndBumpsTheRevision) {
  AppEnvironment& app = makeEnv();
  installServices(app, wiring());
  auto* sources = dynamic_cast<SourceConnector*>(app.sourceConnector().get());
  ASSERT_NE(sources, nullptr);
  const int before = app.servicesRevision();
  sources->onLateSlackConnect(std::string("Connected to Acme"));
  // Runs what the callback may have queued for the event loop before the toast is read.
  QCoreApplication::processEvents();
  ASSERT_TRUE(app.ui()->transientToast());
  EXPECT_EQ(app.ui()->transientToast()->text, QStringLiteral("Slack: Connected to Acme"));
  // Measured on the app's fixed clock, so the four seconds compare exactly.
  EXPECT_EQ(app.ui()->transientToast()->expires, addSeconds(app.now(), 4));
  EXPECT_EQ(app.servicesRevision(), before + 1);

  sources->onLateSlackConnect(std::make_exception_ptr(std::runtime_error("Slack said no")));
  QCoreApplication::processEvents();
  EXPECT_EQ(app.servicesRevision(), before + 2);
  ASSERT_TRUE(app.ui()->transientToast());
  // Only a change of text is asked for, since the first toast would otherwise still be there and
  // look like a result.
  EXPECT_NE(app.ui()->transientToast()->text, QStringLiteral("Slack: Connected to Acme"));
}

// Start-up against folders of the test's own: the owner's data folder and a temporary root.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("XDG_DATA_HOME");
    // Moves the default data folder into the temporary one. It has to happen before a Bootstrap is
    // built or a default path is asked for, or the test would work on the real data of whoever
    // runs it.
    setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
  }
  void TearDown() override { setenv("XDG_DATA_HOME", saved_.c_str(), 1); }

  // Each call makes fresh options with secrets of their own, while clock, queue and notices are
  // shared by all launches of one test. Those are held by pointer or through this, so the fixture
  // must outlive each Bootstrap.
  Bootstrap::Options options(bool demo) {
    Bootstrap::Options o;
    o.switches.demo = demo;
    o.clock = &clock;
    o.mainQueue = &queue;
    o.startAgentServer = false;
    o.temporaryRoot = temp.path().toStdString();
    o.wiring.agentSecrets = std::make_shared<MemoryAgentSecrets>();
    o.wiring.handoffHome = temp.path().toStdString();
    o.wiring.probePrograms = false;
    o.notice = [this](const QString& sentence) { notices.push_back(sentence); };
    return o;
  }

  QTemporaryDir data;
  QTemporaryDir temp;
  FixedClock clock{berlin(2026, 11, 25, 10, 0)};
  // Built from clock, so it has to stay declared after it: members are initialised in the order of
  // declaration.
  ManualMainQueue queue{clock};
  std::vector<QString> notices;
  std::string saved_;
};

// The demo runs in a scope of its own, as half of the checks are about what is left once it has
// ended.
TEST_F(BootstrapTest, DemoLaunchLeavesTheOwnersDataAlone) {
  InstructionsFile::write("# Mine\n");
  const fs::path owners = NorlStore::defaultDirectory() / NorlStore::defaultFileName;
  fs::path demo;
  {
    Bootstrap boot(options(true));
    ASSERT_TRUE(boot.demoFolder());
    // Copied out, because the folder's path is needed after the Bootstrap that owns it is gone.
    demo = *boot.demoFolder();
    EXPECT_EQ(boot.demoFolder()->parent_path(), fs::path(temp.path().toStdString()));
    EXPECT_TRUE(boot.demoFolder()->filename().string().starts_with("norl-demo-"));
    struct stat st {};
    ASSERT_EQ(::stat(boot.demoFolder()->c_str(), &st), 0);
    // Masks off the file type bits and expects read, write and enter for the owner of the folder
    // and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(boot.store().path(), (*boot.demoFolder() / "norl.sqlite").string());
    EXPECT_EQ(boot.store().settings().serverPort, AppSettings::kDemoServerPort);
    EXPECT_TRUE(boot.env().isDemoLaunch());
    EXPECT_FALSE(boot.env().conversations().empty());
    EXPECT_FALSE(boot.env().instructionsText().isEmpty());
    // The demo shows instructions of its own; the owner's file, written above, must neither be
    // shown nor, as checked below, changed.
    EXPECT_NE(boot.env().instructionsText(), QStringLiteral("# Mine\n"));
    EXPECT_NE(dynamic_cast<SampleHandoffRunner*>(boot.env().handoffRunner().get()), nullptr);
    EXPECT_FALSE(boot.fallbackReason());
  }
  // The demo must not even create the owner's store, so its absence is checked and not just its
  // content.
  EXPECT_FALSE(fs::exists(owners));
  EXPECT_FALSE(fs::exists(demo));  // the demo's store goes with it
  EXPECT_EQ(InstructionsFile::read(), "# Mine\n");
  EXPECT_TRUE(notices.empty());
}

// With no folder there is no sample data either: the store in memory has the default port instead
// of the demo port and no conversations. The reason is kept in fallbackReason().
TEST_F(BootstrapTest, DemoLaunchWithoutItsFolderRunsEmptyInMemory) {
  const fs::path blocked = fs::path(temp.path().toStdString()) / "blocked";
  { std::ofstream(blocked) << "x"; }
  auto o = options(true);
  o.temporaryRoot = blocked;  // a file: no folder can be made below it
  Bootstrap boot(std::move(o));
  EXPECT_FALSE(boot.demoFolder());
  EXPECT_EQ(boot.store().path(), ":memory:");
  EXPECT_EQ(boot.store().settings().serverPort, AppSettings::kDefaultServerPort);
  EXPECT_TRUE(boot.env().conversations().empty());
  ASSERT_TRUE(boot.fallbackReason());
  EXPECT_TRUE(notices.empty());  // only a normal launch tells the owner
}

TEST_F(BootstrapTest, NormalLaunchThatFallsBackTellsTheOwner) {
  // The data folder is a plain file, so the owner's store cannot be opened.
  const QString norl = data.filePath(QStringLiteral("Norl"));
  { std::ofstream(norl.toStdString()) << "x"; }
  Bootstrap boot(options(false));
  EXPECT_EQ(boot.store().path(), ":memory:");
  // Exactly one notice, so the owner is not told twice about one failure.
  ASSERT_EQ(notices.size(), 1u);
  // The system's own reason follows the colon and may vary, so only the start is fixed here; the
  // whole sentence is then compared with fallbackReason().
  EXPECT_TRUE(notices[0].startsWith(
      QStringLiteral("Could not open the store, running on an empty one in memory: ")))
      << notices[0].toStdString();
  EXPECT_EQ(notices[0].toStdString(), *boot.fallbackReason());
  EXPECT_FALSE(boot.env().isDemoLaunch());
}

// Two launches on one data folder (two login sessions, each with its own runtime folder): the
// second opens no store while the first runs, and says why.
TEST_F(BootstrapTest, ASecondLaunchOnTheSameDataFolderOpensNoStore) {
  // Has to live through the whole test: it holds the data folder that the second launch runs into.
  Bootstrap first(options(false));
  {
    Bootstrap second(options(false));
    EXPECT_EQ(second.store().path(), ":memory:");
    // Both launches write to the same list, so one entry also proves that the first launch gave no
    // notice.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].toStdString(),
              "Could not open the store, running on an empty one in memory: Norl is running in "
              "another session");
  }
  // Checked after the second launch has ended, so its end has not disturbed the store of the
  // first.
  EXPECT_EQ(first.store().path(),
            (NorlStore::defaultDirectory() / NorlStore::defaultFileName).string());
}

// A resolved Today item is marked done at its source on a shared thread pool, and that work
// writes to the store after its call: a quit meanwhile waits for it before the store goes, and a
// resolve after the quit began starts nothing.
TEST_F(BootstrapTest, QuittingWaitsForTheWorkOnTheSharedThreadPool) {
  // The two promises fix the order of events: entered tells the test that the work has begun,
  // release holds that work until the quit is under way. Without them the work could be over
  // before the quit starts and the test would prove nothing.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> wrote{false};
  // The test keeps its own share of the gate so that it can watch it close while the Bootstrap is
  // being destroyed.
  auto gate = std::make_shared<ShutdownGate>();
  auto o = options(false);
  o.wiring.backgroundWork = gate;
  o.wiring.markDone = [&](const TodayItem&, NorlStore& store) {
    // A second call is counted and then leaves. Going on would set entered twice, which throws,
    // and the count alone is enough to fail the test.
    if (calls++ > 0) return;
    entered.set_value();
    released.wait();
    // The late write that the quit has to wait for: it needs the store to be still alive.
    store.updateSettings([](AppSettings& s) { s.serverPort = 4399; });
    wrote = true;
  };
  auto boot = std::make_unique<Bootstrap>(std::move(o));
  Workspace& workspace = boot->env().workspace();
  workspace.onResolveTodayItem(TodayItem());
  // From here on the work is known to be inside markDone, blocked on released.
  entered.get_future().wait();
  // Let the work go once the quit is under way (or, were it not waiting, once it is over).
  std::atomic<bool> quitReturned{false};
  // Runs on its own thread because boot.reset() below blocks this one until the work ends.
  // Expected course: reset closes the gate, this thread sees it, tries a second resolve, then
  // releases the first work, which writes and lets reset return.
  std::thread releaser([&] {
    while (!gate->isClosed() && !quitReturned) std::this_thread::yield();
    // The gate is closed by now, so this must start nothing. It is left out when the quit has
    // already returned, as the workspace is then gone.
    if (!quitReturned) workspace.onResolveTodayItem(TodayItem());
    release.set_value();
  });
  boot.reset();
  // Ends the spin in the other thread even if the gate never closed, so a failure shows up as a
  // failed check and not as a hang.
  quitReturned = true;
  releaser.join();
  EXPECT_TRUE(wrote);
  // One call only: the resolve made after the gate closed did not get through.
  EXPECT_EQ(calls, 1);
}

// The plain case the fallbacks are measured against: the store at its default path, the default
// port, an instructions file on disk and no notice.
TEST_F(BootstrapTest, NormalLaunchOpensTheOwnersStoreAndWritesDefaultInstructions) {
  Bootstrap boot(options(false));
  EXPECT_EQ(boot.store().path(),
            (NorlStore::defaultDirectory() / NorlStore::defaultFileName).string());
  EXPECT_EQ(boot.store().settings().serverPort, AppSettings::kDefaultServerPort);
  EXPECT_TRUE(fs::exists(InstructionsFile::path()));
  EXPECT_TRUE(notices.empty());
}

// Quitting with a hand-off running, a routine pass waiting for its program and agents calling
// the server: the programs go with Norl, and nothing touches the store after it has gone.
TEST_F(BootstrapTest, QuittingEndsWhatRunsInTheBackground) {
  // The same folder that options() gives as the hand-off home, so the script written below
  // .local/bin is the program the runners find.
  const fs::path home = temp.path().toStdString();
  const fs::path pids = home / "pids";
  fs::create_directories(home / ".local/bin");
  const fs::path claude = home / ".local/bin/claude";
  {
    // The inner scope closes the file before anything runs it; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream script(claude);
    // Answers the sign-in and version questions at once. Other calls note their process id and
    // turn into a long sleep; exec keeps the id, so the noted number is the sleeping program's
    // own.
    script << "#!/bin/sh\n"
              "case \"$*\" in\n"
              "  'auth status') echo '{\"loggedIn\": true}'; exit 0;;\n"
              "  --version) echo '2.0.0 (Claude Code)'; exit 0;;\n"
              "esac\n"
              "echo $$ >> '"
           << pids.string() << "'\nexec sleep 60\n";
  }
  fs::permissions(claude, fs::perms::owner_all);
  std::vector<pid_t> programs;
  std::atomic<bool> quitting{false};
  // Declared outside the scope of the Bootstrap, like quitting, because the thread has to go on
  // calling while that is destroyed. Its port is captured by value, as that variable ends with the
  // scope.
  std::thread caller;
  {
    Bootstrap::Options o = options(false);
    // Port 0 leaves the choice to the system, so the test cannot collide with another server; the
    // port in use is read from the server below.
    o.wiring.agentServerPort = 0;
    Bootstrap boot(std::move(o));
    NorlStore& store = boot.store();
    store.updateSettings([&](AppSettings& s) {
      RoutineSettings r;
      r.enabled = true;
      r.level = AgentLevel::read;
      s.routine = r;
    });
    for (int i = 0; i < 10; ++i)
      store.save(Conversation("c" + std::to_string(i), "a1", "t" + std::to_string(i), "Hello",
                              {Person("Bo", "bo@example.com")}, "Hi", addSeconds(clock.now(), -60),
                              true, ConversationState::needsYou, Actor::rule("Norl"), {}, false, 1,
                              false));
    boot.env().handoffRunner()->start("Wait", {}, AgentClient::claudeCode);
    // Sets off the routine, whose program is the second of the two awaited below.
    boot.env().routine()->ownerLooked();
    // Both programs run: the hand-off's and the sort run's.
    for (int i = 0; i < 3000 && programs.size() < 2; ++i) {
      // Looks every 10 ms, at most 3000 times, so about 30 seconds. The list is read afresh each
      // time, which keeps an id from being counted twice.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      programs.clear();
      std::ifstream in(pids);
      for (pid_t pid; in >> pid;) programs.push_back(pid);
    }
    // These asserts come before the caller thread starts, so a return here leaves no running
    // thread behind.
    ASSERT_EQ(programs.size(), 2u);
    ASSERT_TRUE(boot.env().agentServer()->isRunning());
    const auto port = static_cast<uint16_t>(boot.env().agentServer()->port());
    ASSERT_GT(port, 0);
    // An agent keeps calling while Norl quits.
    caller = std::thread([&, port] {
      while (!quitting) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // A refused connection is expected once the server has closed, so it is simply tried again
        // until quitting is set.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
          const std::string request =
              "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer norl_x\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          // MSG_NOSIGNAL matters here: when the server closes the connection first, a plain send
          // could raise SIGPIPE and end the whole test program.
          [[maybe_unused]] auto n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          char buf[512];
          [[maybe_unused]] auto r = ::recv(fd, buf, sizeof buf, 0);
        }
        ::close(fd);
      }
    });
    // Gives the caller time to get going, so the end of the scope meets a server in use.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  quitting = true;
  caller.join();
  // Signal 0 only asks whether the process exists. An ended child that nobody has waited for still
  // counts as existing, so this also requires that the programs were reaped. The wait is at most
  // 500 times 10 ms, about 5 seconds, far below the script's 60, so a sleep that ran out by itself
  // cannot pass for one that was ended.
  for (const pid_t pid : programs) {
    SCOPED_TRACE(pid);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    // Clears away a survivor, so a failed test does not leave its sleep running.
    if (!gone) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace norl
