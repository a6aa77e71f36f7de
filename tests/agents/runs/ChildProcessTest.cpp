#include "agents/runs/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>
#include <thread>

#include "agents/runs/SerialQueue.h"
#include "agents/runs/support/StandIns.h"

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
)", pidFile.string()};
  auto child = ChildProcess::spawn(options, {});
  ASSERT_TRUE(child->waitExit(std::chrono::seconds(30)));
  EXPECT_EQ(child->exitStatus(), 3);
  const pid_t daemon = std::stoi(test::readText(pidFile));
  EXPECT_TRUE(test::eventually([&] { return !test::alive(daemon); }));
  if (test::alive(daemon)) ::kill(daemon, SIGKILL);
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
