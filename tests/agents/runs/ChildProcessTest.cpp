#include "agents/runs/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "agents/runs/SerialQueue.h"
#include "agents/runs/support/StandIns.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"
#include "core/util/ThreadPriority.h"
#include "support/StoreFiles.h"

namespace fs = std::filesystem;

namespace norl {
namespace {

TEST(ChildProcessTest, StoppingTheGroupEndsWhatTheChildStarted) {
  test::TempHome home;
  const fs::path pidFile = home.path() / "grandchild";
  std::mutex m;
  std::string out;
  bool outEnded = false;
  ChildOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "sleep 300 & echo $! > '" + pidFile.string() + "'; echo ready; wait"};
  ChildProcess::Handlers handlers;
  handlers.onStdout = [&](std::string b) {
    std::lock_guard lock(m);
    if (b.empty()) outEnded = true;
    out += b;
  };
  auto child = ChildProcess::spawn(options, handlers);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  const pid_t grandchild = std::stoi(test::readText(pidFile));
  EXPECT_TRUE(test::alive(grandchild));

  EXPECT_TRUE(child->signalGroup(SIGTERM));
  EXPECT_TRUE(child->waitExit(std::chrono::seconds(10)));
  EXPECT_EQ(child->exitStatus(), SIGTERM);
  EXPECT_TRUE(test::eventually([&] { return !test::alive(grandchild); }));
  // The grandchild held the pipe too: its end reaches the handler, which uses this test's locals.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return outEnded;
  }));
}

// A program that daemonizes a helper (setsid and a double fork, stdio on the null device) and
// exits normally: the helper ends with it, and the exit is still the program's.
TEST(ChildProcessTest, WhatTheProgramDetachedEndsWhenItExits) {
  test::TempHome home;
  const fs::path pidFile = home.path() / "daemon";
  ChildOptions options;
  options.program = "/usr/bin/python3";
  options.arguments = {"-c", R"(
import os, sys, time
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        null = os.open("/dev/null", os.O_RDWR)
        for fd in (0, 1, 2): os.dup2(null, fd)
        with open(sys.argv[1] + ".tmp", "w") as f: f.write(str(os.getpid()))
        os.rename(sys.argv[1] + ".tmp", sys.argv[1])
        time.sleep(300)
    os._exit(0)
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
sys.exit(3)
)",
                       pidFile.string()};
  auto child = ChildProcess::spawn(options, {});
  ASSERT_TRUE(child->waitExit(std::chrono::seconds(30)));
  EXPECT_EQ(child->exitStatus(), 3);
  const pid_t daemon = std::stoi(test::readText(pidFile));
  EXPECT_TRUE(test::eventually([&] { return !test::alive(daemon); }));
  if (test::alive(daemon)) ::kill(daemon, SIGKILL);
}

// Norl's part in the test below, in a process of its own that the test kills: starts a program
// whose helpers leave its group and session, then waits. Skipped unless that test runs it.
TEST(ChildProcessTest, DISABLED_StartsARunAndWaitsToBeKilled) {
  const char* folder = std::getenv("NORL_TEST_KILLED_STARTER");
  if (!folder) GTEST_SKIP();
  ChildOptions options;
  options.program = "/usr/bin/python3";
  options.arguments = {"-c", R"(
import os, signal, subprocess, sys, time
folder = sys.argv[1]
def write(name, text):
    with open(os.path.join(folder, name + ".tmp"), "w") as f: f.write(text)
    os.rename(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))
plain = subprocess.Popen(["sleep", "300"])
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        null = os.open("/dev/null", os.O_RDWR)
        for fd in (0, 1, 2): os.dup2(null, fd)
        write("escaped", str(os.getpid()))
        time.sleep(300)
    os._exit(0)
while not os.path.exists(os.path.join(folder, "escaped")): time.sleep(0.01)
write("pids", "%d %d %s" % (os.getpid(), plain.pid, open(os.path.join(folder, "escaped")).read()))
time.sleep(300)
)",
                       folder};
  auto child = ChildProcess::spawn(options, {});
  child->waitExit();
}

// Norl killed (SIGKILL, a crash) while a run goes on: the run's holder learns it, and the program
// and every helper it started, those that left its group and session too, end.
TEST(ChildProcessTest, WhatARunStartedEndsWhenItsStarterIsKilled) {
  test::TempHome home;
  const fs::path pids = home.path() / "pids";
  ::setenv("NORL_TEST_KILLED_STARTER", home.path().c_str(), 1);
  const pid_t starter = ::fork();
  if (starter == 0) {
    const char* argv[] = {"/proc/self/exe",
                          "--gtest_filter=ChildProcessTest.DISABLED_StartsARunAndWaitsToBeKilled",
                          "--gtest_also_run_disabled_tests", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::unsetenv("NORL_TEST_KILLED_STARTER");
  ASSERT_GT(starter, 0);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pids); }));
  std::istringstream in(test::readText(pids));
  std::vector<pid_t> run;
  for (pid_t p; in >> p;) run.push_back(p);
  ASSERT_EQ(run.size(), 3u);  // the program, its plain child and the helper that left
  for (const pid_t p : run) EXPECT_TRUE(test::alive(p));
  EXPECT_NE(::getsid(run[2]), ::getsid(run[0]));

  ::kill(starter, SIGKILL);
  int status = 0;
  ::waitpid(starter, &status, 0);
  for (const pid_t p : run) EXPECT_TRUE(test::eventually([&] { return !test::alive(p); })) << p;
  for (const pid_t p : run)
    if (test::alive(p)) ::kill(p, SIGKILL);
}

TEST(ChildProcessTest, StartsWithTheGivenFolderEnvironmentAndSeparateStreams) {
  test::TempHome home;
  std::mutex m;
  std::string out, err;
  bool outEnded = false;
  ChildOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "pwd; echo \"$ONLY\"; echo \"${HOME:-none}\"; echo oops >&2; exit 4"};
  options.environment = Environment{{"ONLY", "this"}};
  options.directory = home.path();
  options.stderrMode = ChildOptions::Output::pipe;
  ChildProcess::Handlers handlers;
  handlers.onStdout = [&](std::string b) {
    std::lock_guard lock(m);
    if (b.empty()) outEnded = true;
    out += b;
  };
  handlers.onStderr = [&](std::string b) {
    std::lock_guard lock(m);
    err += b;
  };
  auto child = ChildProcess::spawn(options, handlers);
  child->waitExit();
  EXPECT_EQ(child->exitStatus(), 4);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return outEnded;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(out, home.path().string() + "\nthis\nnone\n");
  EXPECT_EQ(err, "oops\n");

  ChildOptions missing;
  missing.program = (home.path() / "nothing").string();
  EXPECT_THROW((void)ChildProcess::spawn(missing, {}), ChildProcessError);
}

// Where each open descriptor of a process leads.
std::vector<std::string> openFiles(pid_t pid) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) files.push_back(target.string());
  }
  return files;
}

// The run is started by a holder program, not a copy of this process; neither the holder nor
// the program gets a descriptor of the store, one opened without close-on-exec included, and the
// program runs at the agents' lower priority unless asked to keep the starter's.
TEST(ChildProcessTest, TheRunHoldsNoStoreFileAndRunsBelowTheWindow) {
  test::TempHome home;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  const fs::path database = home.path() / "norl.sqlite";
  NorlStore store{database.string(), queue};
  store.setValue(std::string("x"), "some:key");
  ASSERT_TRUE(test::holdsLockOn(database));
  // A descriptor somebody opened without close-on-exec.
  const int careless = ::open(database.c_str(), O_RDONLY);
  ASSERT_GE(careless, 0);
  std::vector<std::string> storeFiles;
  for (const auto& file : test::storeFiles(database)) storeFiles.push_back(file.string());
  ASSERT_FALSE(storeFiles.empty());

  for (const ThreadPriority priority : {ThreadPriority::background, ThreadPriority::normal}) {
    SCOPED_TRACE(priority == ThreadPriority::normal ? "normal" : "background");
    const fs::path ready = home.path() / "ready";
    fs::remove(ready);
    ChildOptions options;
    options.program = "/usr/bin/python3";
    options.arguments = {"-c", R"(
import os, sys, time
for fd in os.listdir("/proc/self/fd"):
    try: print(os.readlink("/proc/self/fd/" + fd))
    except OSError: pass
print("nice", os.nice(0))
sys.stdout.flush()
open(sys.argv[1], "w").close()
time.sleep(300)
)",
                         ready.string()};
    options.priority = priority;
    std::mutex m;
    std::string out;
    ChildProcess::Handlers handlers;
    handlers.onStdout = [&](std::string b) {
      std::lock_guard lock(m);
      out += b;
    };
    auto child = ChildProcess::spawn(options, handlers);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); }));
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(m);
      return out.find("nice ") != std::string::npos;
    }));

    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe").filename(),
              "norl-run-holder");
    // The holder keeps nothing open once the program runs.
    EXPECT_TRUE(test::eventually([&] { return openFiles(child->pid()).empty(); }))
        << ::testing::PrintToString(openFiles(child->pid()));
    {
      std::lock_guard lock(m);
      for (const auto& file : storeFiles) EXPECT_EQ(out.find(file), std::string::npos) << out;
      const int expected =
          priority == ThreadPriority::normal ? threadScheduling().nice : backgroundNice();
      EXPECT_NE(out.find("nice " + std::to_string(expected) + "\n"), std::string::npos) << out;
    }
    child->terminate(std::chrono::seconds(5));
    EXPECT_TRUE(child->waitExit(std::chrono::seconds(60)));
  }
  ChildProcess::awaitTerminations();
  ::close(careless);
}

TEST(SerialQueueTest, RunsInOrderAndDropsCancelledAndClosedWork) {
  SerialQueue queue("test");
  std::mutex m;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(m);
      ran.push_back(n);
    };
  };
  // Queued from one of the queue's own tasks, so nothing runs before the cancel; the delay left to
  // the late task is far above how long a loaded machine takes to queue the two that follow it.
  queue.async([&] {
    queue.asyncAfter(std::chrono::milliseconds(500), record(3));
    auto cancelled = queue.asyncAfter(std::chrono::milliseconds(10), record(99));
    cancelled->cancel();
    queue.async(record(1));
    queue.async(record(2));
  });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return ran.size() == 3;
  }));
  // Closed from a task too, so the delayed task cannot come due before the close.
  std::promise<void> closed;
  queue.async([&] {
    queue.asyncAfter(std::chrono::milliseconds(30), record(4));
    queue.close();
    closed.set_value();
  });
  closed.get_future().wait();
  queue.async(record(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrongly kept task
  std::lock_guard lock(m);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// The queue's thread waits for a delayed task while others queue work (the items grow and move)
// or close it (the items are freed): the wait must hold nothing of theirs. Caught by the address
// sanitizer; a plain build passes either way.
TEST(SerialQueueTest, WaitingForADelayedTaskHoldsNothingQueueingOrClosingFrees) {
  for (int round = 0; round < 20; ++round) {
    SerialQueue queue("test");
    queue.asyncAfter(std::chrono::hours(1), [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the thread is waiting now
    std::promise<void> ran;
    for (int i = 0; i < 64; ++i) queue.async([] {});
    queue.async([&] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // waiting again
    queue.close();
  }
}

}  // namespace
}  // namespace norl
