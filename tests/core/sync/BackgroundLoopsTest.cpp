/*
 * Drives BackgroundLoops on a hand-moved timer, so delays of minutes pass at once and deadlines
 * can be checked exactly. The loops run on threads of their own, so a test first waits for a pass
 * count, a blocked pass or a number of sleepers, and only then checks or moves the time. Counters
 * and gates are declared before the loops object, so its destructor has joined the threads before
 * the things their passes refer to go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/sync/BackgroundLoops.h"

namespace norl {
namespace {

// Counts passes and lets a test wait for a count (bounded by real time only as a safety net).
class PassCounter {
 public:
  void hit() {
    std::lock_guard lock(m_);
    ++n_;
    cv_.notify_all();
  }
  int count() const {
    std::lock_guard lock(m_);
    return n_;
  }
  // Returns at once if the count is already there, and false after ten seconds, so a stuck loop
  // fails the test instead of hanging it.
  bool awaitAtLeast(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A pass that blocks until released, to hold a loop in the middle of a pass.
class Gate {
 public:
  // The wait ignores the stop token, so cancelling a loop cannot end a pass held here; only open()
  // does. Once open, the gate stays open and later passes go straight through.
  void enterAndWait() {
    std::unique_lock lock(m_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  bool awaitInside(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ == n; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  int inside() {
    std::lock_guard lock(m_);
    return inside_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// The timer belongs to the fixture, so it outlives the loops object each test creates on it.
struct LoopsFixture : ::testing::Test {
  ManualLoopTimer timer{dateFromSeconds(1'700'000'000)};
};

TEST_F(LoopsFixture, LoopRunsAgainWhenItsDelayHasPassedOnTheTimer) {
  PassCounter a;
  BackgroundLoops loops(timer);
  ASSERT_TRUE(loops.start("a", [&](std::stop_token) {
    a.hit();
    return 30.0;
  }));
  // A sleeper means the first pass has returned its delay, so the count and the remaining time are
  // settled.
  ASSERT_TRUE(timer.awaitSleepers(1));
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(timer.remaining(), std::vector<double>{30});
  // Half a second short of the 30 the pass asked for: the loop must still be asleep.
  timer.advance(29.5);
  EXPECT_EQ(timer.sleepers(), 1u);
  EXPECT_EQ(a.count(), 1);
  timer.advance(0.5);
  ASSERT_TRUE(a.awaitAtLeast(2));
  ASSERT_TRUE(timer.awaitSleepers(1));
  EXPECT_EQ(a.count(), 2);
}

TEST_F(LoopsFixture, StartingAKeyTwiceKeepsTheFirstLoop) {
  PassCounter a, b;
  BackgroundLoops loops(timer);
  EXPECT_TRUE(loops.start("k", [&](std::stop_token) {
    a.hit();
    return 10.0;
  }));
  EXPECT_FALSE(loops.start("k", [&](std::stop_token) {
    b.hit();
    return 10.0;
  }));
  // The first loop has finished a pass and gone to sleep; the refused function must not have run
  // at all.
  ASSERT_TRUE(timer.awaitSleepers(1));
  EXPECT_EQ(loops.keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(b.count(), 0);
}

TEST_F(LoopsFixture, WakeAllRunsEverySleeperOnceAndItsOldTimerDoesNothing) {
  PassCounter a, b;
  BackgroundLoops loops(timer);
  loops.start("a", [&](std::stop_token) {
    a.hit();
    return 30.0;
  });
  loops.start("b", [&](std::stop_token) {
    b.hit();
    return 100.0;
  });
  ASSERT_TRUE(timer.awaitSleepers(2));
  timer.advance(10);
  loops.wakeAll();
  // The counts are awaited before the sleepers, because two sleepers were already there before the
  // wake-up.
  ASSERT_TRUE(a.awaitAtLeast(2));
  ASSERT_TRUE(b.awaitAtLeast(2));
  ASSERT_TRUE(timer.awaitSleepers(2));
  // The sleeps started by the wake-up run from the present; the first ones' deadlines are gone.
  EXPECT_EQ(timer.remaining(), (std::vector<double>{30, 100}));
  timer.advance(20);  // 30 s after the first sleep began: its stale timer must not fire a pass
  EXPECT_EQ(timer.sleepers(), 2u);
  EXPECT_EQ(a.count(), 2);
}

TEST_F(LoopsFixture, CancelEndsASleepingLoopAndALoopInAPassAfterThatPass) {
  Gate gate;
  PassCounter sleeping;
  BackgroundLoops loops(timer);
  loops.start("source.github", [&](std::stop_token) {
    sleeping.hit();
    return 300.0;
  });
  loops.start("source.slack", [&](std::stop_token) {
    gate.enterAndWait();
    return 300.0;
  });
  loops.start("mail.x", [&](std::stop_token) { return 30.0; });
  ASSERT_TRUE(gate.awaitInside(1));
  // The two sleepers are github and mail.x; slack is held at the gate and has not reached its
  // sleep.
  ASSERT_TRUE(timer.awaitSleepers(2));
  loops.cancel("source.");
  EXPECT_EQ(loops.keys(), std::vector<std::string>{"mail.x"});
  ASSERT_TRUE(timer.awaitSleepers(1));  // github's sleep ended at once
  EXPECT_GE(loops.retiring(), 1u);      // slack is still in its pass
  // The gate has to open before stopAll(), which would otherwise wait for a pass that cannot end.
  gate.open();
  loops.stopAll();
  // Still the one pass from the start: cancelling ended the sleep without running another.
  EXPECT_EQ(sleeping.count(), 1);
  EXPECT_EQ(loops.retiring(), 0u);
  EXPECT_TRUE(loops.keys().empty());
}

TEST_F(LoopsFixture, ARestartedKeyNeverRunsTwoPassesAtOnce) {
  Gate gate;
  std::atomic<int> concurrent{0}, maxConcurrent{0};
  PassCounter second;
  auto pass = [&](bool first) {
    // first is copied because it is a parameter that is gone when the loop runs; the rest are
    // locals of the test.
    return [&, first](std::stop_token) {
      const int now = ++concurrent;
      maxConcurrent = std::max(maxConcurrent.load(), now);
      if (first)
        gate.enterAndWait();
      else
        second.hit();
      --concurrent;
      return 300.0;
    };
  };
  BackgroundLoops loops(timer);
  loops.start("source.slack", pass(true));
  ASSERT_TRUE(gate.awaitInside(1));
  loops.cancel("source.");
  loops.start("source.slack", pass(false));
  // The new loop is registered while the old pass still sits at the gate, so its own first pass
  // must not have begun.
  EXPECT_EQ(second.count(), 0);  // waits for the old poll to end
  gate.open();
  ASSERT_TRUE(second.awaitAtLeast(1));
  ASSERT_TRUE(timer.awaitSleepers(1));
  EXPECT_EQ(maxConcurrent.load(), 1);
  EXPECT_EQ(loops.retiring(), 0u);
}

TEST_F(LoopsFixture, StopAllJoinsEveryThreadAndLoopsCanStartAgain) {
  PassCounter a;
  {
    // The inner block destroys the loops before the last check, which then sees what the
    // destructor left on the timer.
    BackgroundLoops loops(timer);
    for (int i = 0; i < 5; ++i)
      loops.start("k" + std::to_string(i), [&](std::stop_token) {
        a.hit();
        return 5.0;
      });
    ASSERT_TRUE(timer.awaitSleepers(5));
    loops.stopAll();
    EXPECT_EQ(timer.sleepers(), 0u);
    EXPECT_TRUE(loops.keys().empty());
    loops.start("k0", [&](std::stop_token) {
      a.hit();
      return 5.0;
    });
    ASSERT_TRUE(timer.awaitSleepers(1));
    // Five first passes plus one from the restarted k0; stopping the sleepers added none.
    EXPECT_EQ(a.count(), 6);
  }  // the destructor stops and joins the restarted loop
  EXPECT_EQ(timer.sleepers(), 0u);
}

TEST_F(LoopsFixture, NonFiniteDelaysNeitherSpinNorOverflow) {
  PassCounter a;
  BackgroundLoops loops(timer);
  loops.start("huge", [&](std::stop_token) {
    a.hit();
    return 1e300;
  });
  ASSERT_TRUE(timer.awaitSleepers(1));
  // A delay of 1e300 seconds is cut to kMaxWait, while not-a-number and negative delays become 0.
  EXPECT_EQ(timer.remaining(), std::vector<double>{LoopTimer::kMaxWait});
  EXPECT_EQ(LoopTimer::clampWait(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(LoopTimer::clampWait(-1), 0);
}

// Uses the real timer with hour-long waits, so reaching the end is the proof. The first wait has a
// token that can never be stopped, leaving only the ended Sleep to finish it; the second has a
// Sleep nobody ends, leaving only the stop request. Both are set off before the wait begins, so
// the timer must notice a signal that came earlier.
TEST(SystemLoopTimer, SleepEndsOnWakeAndOnStop) {
  SystemLoopTimer& t = SystemLoopTimer::shared();
  Sleep woken;
  woken.end();
  t.wait(woken, 3600, {});  // already ended: returns at once
  std::stop_source stop;
  stop.request_stop();
  Sleep other;
  t.wait(other, 3600, stop.get_token());
  SUCCEED();
}

}  // namespace
}  // namespace norl
