#include "core/util/ThreadPriority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "core/util/OwnerFirst.h"
#include "core/util/SerialLanes.h"

namespace norl {
namespace {

ThreadScheduling processOwn() {
  return threadScheduling(static_cast<int>(::getpid()));
}

// On a thread of its own: a thread cannot go back up, so the test's thread never goes down.
template <typename F>
auto onThread(F f) {
  std::packaged_task<decltype(f())()> task(f);
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

TEST(ThreadPriority, EachLevelAsTheSystemSeesIt) {
  EXPECT_EQ(backgroundNice(), std::min(19, processOwn().nice + 10));
  const ThreadScheduling background = onThread([] {
    EXPECT_TRUE(lowerThisThread(ThreadPriority::background));
    return threadScheduling(currentThreadId());
  });
  EXPECT_EQ(background.nice, backgroundNice());
  EXPECT_EQ(background.policy, SCHED_OTHER);
  const ThreadScheduling idle = onThread([] {
    EXPECT_TRUE(lowerThisThread(ThreadPriority::idle));
    return threadScheduling();
  });
  EXPECT_EQ(idle.policy, SCHED_IDLE);
  // Asking for background on an idle thread never raises it.
  const ThreadScheduling stays = onThread([] {
    lowerThisThread(ThreadPriority::idle);
    lowerThisThread(ThreadPriority::background);
    return threadScheduling();
  });
  EXPECT_EQ(stays.policy, SCHED_IDLE);
  EXPECT_EQ(threadScheduling().nice, processOwn().nice);
  EXPECT_EQ(threadScheduling().policy, SCHED_OTHER);
}

// A thread made for the owner's work from a lowered thread (an agent's call or a sync posting the
// first push of a lane) runs at the process's priority, not at its maker's.
TEST(ThreadPriority, ThreadsForTheOwnerAreNotLoweredByTheirMaker) {
  struct Row {
    ThreadPriority maker;
    ThreadPriority wanted;
    int policy;
    bool backgroundNice;
  };
  const Row rows[] = {
      {ThreadPriority::background, ThreadPriority::normal, SCHED_OTHER, false},
      {ThreadPriority::idle, ThreadPriority::normal, SCHED_OTHER, false},
      {ThreadPriority::idle, ThreadPriority::background, SCHED_OTHER, true},
      {ThreadPriority::normal, ThreadPriority::background, SCHED_OTHER, true},
      {ThreadPriority::background, ThreadPriority::idle, SCHED_IDLE, true},
  };
  for (const Row& row : rows) {
    const ThreadScheduling made = onThread([&] {
      lowerThisThread(row.maker);
      std::promise<ThreadScheduling> seen;
      startThread(row.wanted, [&] { seen.set_value(threadScheduling()); }).join();
      return seen.get_future().get();
    });
    EXPECT_EQ(made.policy, row.policy) << static_cast<int>(row.maker);
    EXPECT_EQ(made.nice, row.backgroundNice ? backgroundNice() : processOwn().nice)
        << static_cast<int>(row.maker) << " " << static_cast<int>(row.wanted);
  }

  // The owner's pushes: a lane whose first work an agent's thread posts.
  SerialLanes lanes;
  std::promise<ThreadScheduling> pushed;
  onThread([&] {
    lowerThisThread(ThreadPriority::background);
    lanes.post("account", [&] { pushed.set_value(threadScheduling()); });
    return 0;
  });
  const ThreadScheduling lane = pushed.get_future().get();
  EXPECT_EQ(lane.nice, processOwn().nice);
  EXPECT_EQ(lane.policy, SCHED_OTHER);
}

// The gate alone: beyond the bound a call waits while the owner is active, and goes on once a
// place frees or the owner has been quiet long enough; before any key it never waits.
TEST(OwnerFirst, CallsBeyondTheBoundWaitWhileTheOwnerIsActive) {
  OwnerFirst gate;
  gate.setBound(1);
  EXPECT_FALSE(gate.ownerActive());
  {
    OwnerFirst::AgentCall a(gate), b(gate);  // nobody typed: no wait
    EXPECT_EQ(gate.running(), 2u);
  }
  gate.setQuietAfter(std::chrono::seconds(60));
  gate.ownerActed();
  EXPECT_TRUE(gate.ownerActive());
  auto first = std::make_unique<OwnerFirst::AgentCall>(gate);
  auto second = std::async(std::launch::async, [&] {
    OwnerFirst::AgentCall call(gate);
    return gate.running();
  });
  while (gate.waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(second.get(), 1u);
  EXPECT_EQ(gate.waitedCalls(), 1u);

  // The owner's quiet lets a waiting call go although the place is still taken.
  gate.setQuietAfter(std::chrono::milliseconds(300));
  gate.ownerActed();
  OwnerFirst::AgentCall held(gate);
  auto third = std::async(std::launch::async, [&] {
    OwnerFirst::AgentCall call(gate);
    return gate.running();
  });
  EXPECT_EQ(third.get(), 2u);
  EXPECT_FALSE(gate.ownerActive());
}

// A thread that gives way: lowered at the owner's first key, or at once when it starts while the
// owner is active; it keeps its level until the owner is quiet, and is forgotten when it ends.
TEST(OwnerFirst, ThreadsThatGiveWayRunInTheIdleClassWhileTheOwnerIsActive) {
  OwnerFirst gate;
  gate.setQuietAfter(std::chrono::seconds(60));
  const auto [before, after, stays] = onThread([&] {
    lowerThisThread(ThreadPriority::background);
    OwnerFirst::GivesWay way(gate);
    const ThreadScheduling before = threadScheduling();
    gate.ownerActed();
    return std::tuple(before, threadScheduling(), way.keepsItsLevel());
  });
  EXPECT_EQ(before.policy, SCHED_OTHER);
  EXPECT_EQ(after.policy, SCHED_IDLE);
  EXPECT_EQ(after.nice, backgroundNice());
  EXPECT_TRUE(stays);
  EXPECT_EQ(gate.givingWay(), 0u);
  EXPECT_EQ(gate.lowered(), 0u);

  // The owner is active: a thread starts lowered; once quiet, it is to hand its work on.
  const auto [started, quietLeaves] = onThread([&] {
    lowerThisThread(ThreadPriority::background);
    OwnerFirst::GivesWay way(gate);
    const ThreadScheduling started = threadScheduling();
    gate.setQuietAfter(std::chrono::milliseconds(0));
    return std::pair(started, !way.keepsItsLevel());
  });
  EXPECT_EQ(started.policy, SCHED_IDLE);
  EXPECT_TRUE(quietLeaves);
  // The key's thread itself never goes down.
  EXPECT_EQ(threadScheduling().policy, SCHED_OTHER);
}

}  // namespace
}  // namespace norl
