// The lock whose takers in an Ahead scope go before the others waiting.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/AheadLock.h"

namespace norl {
namespace {

// Waits (without a clock) until the lock has that many takers queued.
void untilWaiting(const AheadLock& lock, int n) {
  while (lock.waiting() < n) std::this_thread::yield();
}

// The test holds the lock while five takers queue up, so the order in which they get it shows the
// lock's choice and not thread timing.
TEST(AheadLockTest, AnAheadTakerGoesBeforeTakersThatWereWaitingLonger) {
  AheadLock lock;
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto take = [&](std::string name, bool ahead) {
    // Declared before the guard, so the scope is active while the thread queues and ends only
    // after the lock is released.
    std::optional<AheadLock::Scope> scope;
    if (ahead) scope.emplace();
    std::lock_guard held(lock);
    std::lock_guard g(orderMutex);
    order.push_back(std::move(name));
  };

  lock.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(take, "agent " + std::to_string(i), false);
    // Each taker must be queued before the next starts; otherwise the owner might not be the last
    // to arrive.
    untilWaiting(lock, i + 1);
  }
  threads.emplace_back(take, "owner", true);
  untilWaiting(lock, 5);
  lock.unlock();
  for (auto& t : threads) t.join();

  ASSERT_EQ(order.size(), 5u) << "every taker got it in the end";
  EXPECT_EQ(order.front(), "owner");
  EXPECT_EQ(lock.waiting(), 0);
}

TEST(AheadLockTest, ScopesNestAndEnd) {
  EXPECT_FALSE(AheadLock::Scope::active());
  {
    AheadLock::Scope outer;
    {
      AheadLock::Scope inner;
      EXPECT_TRUE(AheadLock::Scope::active());
    }
    EXPECT_TRUE(AheadLock::Scope::active());
    // The outer scope is still active on this thread, so the new thread shows that scopes aren't
    // shared.
    std::thread([] { EXPECT_FALSE(AheadLock::Scope::active()) << "one thread's only"; }).join();
  }
  EXPECT_FALSE(AheadLock::Scope::active());
}

}  // namespace
}  // namespace norl
