/*
 * Checks the capture walks first as plain data, by step counts, names and times, and then by
 * running the send walk to its end. The run gets its own timer and terminate callbacks, so
 * simulated time jumps from one due task to the next and the process stays alive. Its results are
 * read back from disk as pictures and log lines.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>

#include "app/shell/LiveCapture.h"
#include "app/shell/ShellViews.h"
#include "app/shell/Wiring.h"
#include "app/support/AppFixture.h"
#include "app/support/GoldenSnapshot.h"
#include "agents/server/AgentSecrets.h"
#include "core/demo/DemoData.h"

namespace norl {
namespace {

TEST(LiveCaptureTest, WalksAndTheirSchedules) {
  EXPECT_EQ(LiveCapture::walk(std::nullopt).size(), 12u);
  EXPECT_EQ(LiveCapture::walk(QStringLiteral("send")).size(), 5u);
  EXPECT_EQ(LiveCapture::walk(QStringLiteral("light")).size(), 25u);
  // An empty name is not a missing one: nullopt gives 12 steps, an empty string 25, as "light"
  // does.
  EXPECT_EQ(LiveCapture::walk(QString()).size(), 25u);
  const auto turns = LiveCapture::turnsWalk();
  EXPECT_EQ(turns.front().name, "light-01-today");
  // Six steps come before the first dark one.
  EXPECT_EQ(turns[6].name, "dark-01-today");
  EXPECT_EQ(turns.back().name, "moves-07-all-clear-today");
  // The times are fractional seconds in doubles, hence a tolerance instead of exact equality.
  EXPECT_NEAR(LiveCapture::schedule(LiveCapture::walk(std::nullopt)).closing, 22.4, 1e-9);
  EXPECT_NEAR(LiveCapture::schedule(LiveCapture::sendWalk()).closing, 6.1, 1e-9);
  EXPECT_NEAR(LiveCapture::schedule(LiveCapture::turnsWalk()).closing, 34.5, 1e-9);
  const auto send = LiveCapture::schedule(LiveCapture::sendWalk());
  EXPECT_NEAR(send.steps[1].first, 1.2, 1e-9);
  EXPECT_NEAR(send.steps[1].second, 2.2, 1e-9);
}

// The send walk over a sample store and a real offscreen window, its timers run in order
// without waiting: five pictures and the log.
class LiveCaptureRunTest : public AppFixture {};

TEST_F(LiveCaptureRunTest, SendWalkWritesFivePicturesAndItsLog) {
  DemoData::seed(store, clock.now());
  deliver();
  AppEnvironment& app = makeEnv();
  WiringOptions wiring;
  wiring.agentSecrets = std::make_shared<MemoryAgentSecrets>();
  // Deleted with its contents when the test returns, so it has to outlive the work that
  // waitForWorkers waits for at the end.
  QTemporaryDir home;
  wiring.handoffHome = home.path().toStdString();
  wiring.probePrograms = false;
  installServices(app, wiring);

  QQuickWindow window;
  window.resize(1240, 780);
  // The unique_ptr owns the item, since setParentItem sets just the visual parent. Declared after
  // the window, it is destroyed before it.
  std::unique_ptr<QQuickItem> view(ShellViews::create(golden::engine(), ShellViews::Kind::root, app));
  ASSERT_TRUE(view);
  view->setParentItem(window.contentItem());
  view->setSize(QSizeF(1240, 780));
  window.show();

  // Keyed by absolute due time. Tasks due at the same moment keep the order in which they were
  // added.
  std::multimap<double, std::function<void()>> timers;
  double now = 0;
  bool ended = false;
  LiveCapture::Options options;
  options.after = [&](double seconds, std::function<void()> task) {
    // Delays count from the simulated present: a task added at 1.2 with a delay of 1 is due at
    // 2.2.
    timers.emplace(now + seconds, std::move(task));
  };
  options.terminate = [&] { ended = true; };

  QTemporaryDir dir;
  // This subfolder doesn't exist yet, so the run has to create it.
  const QString out = dir.filePath(QStringLiteral("capture"));
  LiveCapture::run(app, [&] { return &window; }, out, QStringLiteral("send"), options);
  while (!timers.empty()) {
    auto first = timers.begin();
    now = first->first;
    // Taken out and erased before it runs, because a task may add further timers to the same map.
    auto task = std::move(first->second);
    timers.erase(first);
    task();
    deliver();
  }
  EXPECT_TRUE(ended);
  // The last task falls on the closing time that the send walk's schedule gives.
  EXPECT_NEAR(now, 6.1, 1e-9);
  const QStringList pictures = QDir(out).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
  EXPECT_EQ(pictures, (QStringList{"send-01-draft.png", "send-02-sending.png",
                                   "send-03-sending-dark.png", "send-04-moved-on.png",
                                   "send-05-undone.png"}));
  EXPECT_EQ(QImage(out + QStringLiteral("/send-01-draft.png")).size(), QSize(1240, 780));
  QFile log(out + QStringLiteral("/capture.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
  // One start line, five pictures and one closing line. A different count stops the test here,
  // before the fixed indexes below are used.
  ASSERT_EQ(lines.size(), 7);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("start; windows: [\""))) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral("; mainWindow=true"))) << lines[0].toStdString();
  EXPECT_EQ(lines[1], QStringLiteral("wrote send-01-draft.png"));
  EXPECT_EQ(lines[6], QStringLiteral("capture done"));
  app.waitForWorkers();
}

}  // namespace
}  // namespace norl
