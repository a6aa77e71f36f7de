/*
 * Renders the app's scenes into PNG files and holds the result against fixed expectations: the
 * frozen date, the scene table, the files and status lines of a full run, and the golden pictures.
 * The scene table drives most of it, since the run test and the golden suite both walk
 * SnapshotRenderer::scenes() instead of a list of their own. Two tests build a scene's world with
 * makeEnv and look inside it without drawing. The look of the process lives in the shared
 * DesignTokens, so the full run must also put that back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTcpServer>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/design/DesignTokens.h"
#include "app/shell/SnapshotRenderer.h"
#include "app/shell/Wiring.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/support/AppFixture.h"
#include "app/support/GoldenSnapshot.h"
#include "core/models/Conversation.h"
#include "core/models/TodayItem.h"
#include "core/store/InstructionsFile.h"
#include "core/store/NorlStore.h"

namespace norl {
namespace {

// Monday to Friday go back to that week's Monday, Saturday and Sunday go on to the next one:
// Friday 27 November 23:59 gives the 23rd, a minute past midnight would already give the 30th. The
// March case needs calendar arithmetic, because that Sunday has 23 hours: its midnight plus 33 h
// 18 min would land on 10:18 instead of 09:18.
TEST(SnapshotRendererTest, FrozenPresentIsNineEighteenOnThisWeeksOrTheComingMonday) {
  struct Case {
    const char* name;
    Date current;
    Date expected;
  } cases[] = {
      {"Wednesday", berlin(2026, 11, 25, 10, 0), berlin(2026, 11, 23, 9, 18)},
      {"Monday before 09:18", berlin(2026, 11, 23, 7, 0), berlin(2026, 11, 23, 9, 18)},
      {"Friday night", berlin(2026, 11, 27, 23, 59), berlin(2026, 11, 23, 9, 18)},
      {"Saturday", berlin(2026, 11, 28, 12, 0), berlin(2026, 11, 30, 9, 18)},
      {"Sunday", berlin(2026, 11, 29, 23, 0), berlin(2026, 11, 30, 9, 18)},
      // The week of the spring clock change: the Monday before it, at local 09:18.
      {"Sunday of the clock change", berlin(2026, 3, 29, 12, 0), berlin(2026, 3, 30, 9, 18)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SnapshotRenderer::frozenNow(c.current), c.expected) << c.name;
}

// The order is part of the contract, as a scene's index is the number in its name less one: index
// 13 is "14-settings-agents". A scene put in the middle moves the indices used at the end of this
// test.
TEST(SnapshotRendererTest, SceneTableHasTheTwentyTwoScenesInOrder) {
  const char* names[] = {"01-today",
                         "02-today-dark",
                         "03-today-all-clear",
                         "04-mail",
                         "05-conversation-draft",
                         "06-conversation-dark",
                         "07-handoff-composer",
                         "08-handoff-running",
                         "09-sent-by-claude-undo",
                         "10-calendar-week",
                         "11-calendar-list",
                         "12-calendar-day",
                         "13-command-bar",
                         "14-settings-agents",
                         "15-settings-activity",
                         "16-settings-sources",
                         "17-first-run-step-1",
                         "18-first-run-step-3",
                         "19-assistant-sheet",
                         "20-assistant-sheet-dark",
                         "21-settings-assistant-on",
                         "22-settings-accounts"};
  const auto& scenes = SnapshotRenderer::scenes();
  // Must stop the test on a mismatch, since the loop below indexes both lists by the size of one.
  ASSERT_EQ(scenes.size(), std::size(names));
  for (size_t i = 0; i < scenes.size(); ++i) EXPECT_EQ(scenes[i].name.toStdString(), names[i]);
  EXPECT_EQ(scenes[13].window, SnapshotRenderer::settingsWindow);
  EXPECT_EQ(scenes[16].window, SnapshotRenderer::firstRunWindow);
  EXPECT_TRUE(scenes[1].dark);
  EXPECT_FALSE(scenes[2].dark);
}

// Every scene into a folder that already holds a file: 22 pictures of the canvas size, one
// status line each, status 0, the other file kept and the owner's instructions untouched.
TEST(SnapshotRendererTest, RunWritesEveryScene) {
  QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("shots"));
  QDir().mkpath(out);
  {
    std::ofstream keep((out + QStringLiteral("/keep.txt")).toStdString());
    keep << "mine";
  }
  InstructionsFile::write("# The owner's own rules\n");

  FixedClock clock(golden::testPresent());
  std::vector<std::string> lines;
  SnapshotRenderer::Options options;
  options.clock = &clock;
  // Holds references to locals of this test, so options must not be used after it returns.
  options.print = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(SnapshotRenderer::run(out, options), 0);

  ASSERT_EQ(lines.size(), 22u);
  // A missing or unreadable file gives a null QImage of size 0x0, so the size check also catches a
  // picture that was never written.
  for (const auto& scene : SnapshotRenderer::scenes()) {
    const QString path = out + QLatin1Char('/') + scene.name + QStringLiteral(".png");
    const QImage image(path);
    EXPECT_EQ(image.size(), SnapshotRenderer::canvas) << path.toStdString();
  }
  // First and last line together with the count of 22 show that the run follows the table's order
  // from end to end.
  EXPECT_EQ(lines.front(), "wrote 01-today.png");
  EXPECT_EQ(lines.back(), "wrote 22-settings-accounts.png");
  EXPECT_TRUE(QFileInfo::exists(out + QStringLiteral("/keep.txt")));
  EXPECT_EQ(InstructionsFile::read(), "# The owner's own rules\n");
  // The process's own appearance is back.
  EXPECT_FALSE(DesignTokens::shared().snapshotMode());
  EXPECT_FALSE(DesignTokens::shared().dark());
}

// A folder below a plain file cannot be made whatever the user's rights, which makes this failure
// repeatable where a permission bit would not stop root.
TEST(SnapshotRendererTest, FolderThatCannotBeMadeFailsBeforeAnyScene) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("plain"));
  { std::ofstream(file.toStdString()) << "x"; }
  std::vector<std::string> lines;
  SnapshotRenderer::Options options;
  options.print = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(SnapshotRenderer::run(file + QStringLiteral("/below"), options), 1);
  // A single line means that no "wrote" line came before or after the failure.
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, as the reason after the colon is left open.
  EXPECT_TRUE(lines[0].starts_with("Cannot create " +
                                   (file + QStringLiteral("/below")).toStdString() + ": "))
      << lines[0];
}

// TCP sockets of this process in the listening state (IPv4 and IPv6), found through /proc.
int listeningSocketsOfThisProcess() {
  // Collects the inodes of listening sockets first, then counts the descriptors of this process
  // that point to one of them. The tables alone would not do, because they also list sockets of
  // other processes.
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The columns are split by blanks, so the ones between state and inode must be read even
      // though nothing uses them.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // The kernel writes the state in hexadecimal, and 0A is LISTEN.
      if (state == "0A") listening.insert(inode);
    }
  }
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read, the one that lists the folder among
    // them; the error code turns that into a skip instead of an exception.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    // Cuts the inode out of the link: "socket:[12345]" has 14 characters, so substr(8, 5) gives
    // "12345".
    if (listening.count(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

// A scene's world listens nowhere and probes no program: its server is a stand-in that reports
// running on the stored port, and its hand-offs play in preview.
TEST(SnapshotRendererTest, SceneWorldOpensNoListener) {
  FixedClock clock(golden::testPresent());
  std::string error;
  auto world = SnapshotRenderer::makeEnv(SnapshotRenderer::frozenNow(clock.now()), clock, &error);
  ASSERT_TRUE(world) << error;
  AppEnvironment& env = *world->env;
  ASSERT_TRUE(env.agentServer());
  EXPECT_TRUE(env.agentServer()->isRunning());
  EXPECT_NE(dynamic_cast<StandInAgentServer*>(env.agentServer().get()), nullptr);
  EXPECT_EQ(env.agentServer()->port(), env.store().settings().serverPort);
  // Other tests may run a real server on that port meanwhile, so ask the kernel instead whether
  // this process listens anywhere.
  EXPECT_EQ(listeningSocketsOfThisProcess(), 0);
  {
    // The look-up does see a listener of ours.
    QTcpServer server;
    // Port 0 lets the kernel pick a free one. Without this counter-check, a look-up that never
    // finds a listener would pass the zero above.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    EXPECT_EQ(listeningSocketsOfThisProcess(), 1);
  }
  auto* runner = dynamic_cast<SampleHandoffRunner*>(env.handoffRunner().get());
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->availability(AgentClient::claudeCode).version, "preview");
  EXPECT_TRUE(env.isSnapshot());
  EXPECT_TRUE(env.isDemoLaunch());
}

TEST(SnapshotRendererTest, AllClearSceneLeavesNothingOfYourTurn) {
  FixedClock clock(golden::testPresent());
  std::string error;
  auto world = SnapshotRenderer::makeEnv(SnapshotRenderer::frozenNow(clock.now()), clock, &error);
  ASSERT_TRUE(world) << error;
  SnapshotRenderer::scene(QStringLiteral("03-today-all-clear"))->state(*world->env, clock);
  // The scene's state step runs first; the reload then brings the environment in line with the
  // store before its counts are read.
  world->env->reload();
  EXPECT_EQ(world->env->needsYouTotal(), 0);
  EXPECT_TRUE(world->env->todayItems().empty());
  // Looks at the stored rows too, so an item that is merely left out of the environment's list
  // while still open is caught.
  for (const auto& t : world->store->all<TodayItem>()) EXPECT_TRUE(t.resolved) << t.id;
}

// Every scene is compared with its golden; a scene without one fails, so a lost or unadded
// picture cannot pass unseen.
class GoldenSceneTest : public ::testing::TestWithParam<std::string> {};

// The golden's existence is asserted first, so a missing one is reported by name and the
// comparison is not tried.
TEST_P(GoldenSceneTest, MatchesItsGolden) {
  const QString scene = QString::fromStdString(GetParam());
  ASSERT_TRUE(QFileInfo::exists(golden::goldenPath(scene))) << "no golden for " << GetParam();
  EXPECT_TRUE(golden::matchesGolden(scene));
}

// Names are handed on as std::string, which GoogleTest can print as the parameter of a failing
// case.
std::vector<std::string> sceneNames() {
  std::vector<std::string> out;
  for (const auto& s : SnapshotRenderer::scenes()) out.push_back(s.name.toStdString());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Scenes, GoldenSceneTest, ::testing::ValuesIn(sceneNames()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "01-today" becomes "s01_today".
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return "s" + n;
                         });

}  // namespace
}  // namespace norl
