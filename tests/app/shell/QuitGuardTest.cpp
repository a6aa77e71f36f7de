// A quit that does not finish within its limit is ended by the program itself; one that
// finishes in time is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/shell/QuitGuard.h"

namespace norl {
namespace {

using namespace std::chrono_literals;

TEST(QuitGuardDeathTest, EndsATearDownThatHangsWithItsLastWords) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        QuitGuard guard(50ms, [] { std::fputs("ending now\n", stderr); });
        guard.arm();
        // A tear-down stuck for good.
        for (;;) std::this_thread::sleep_for(1h);
      },
      testing::ExitedWithCode(0), "ending now");
}

TEST(QuitGuardTest, ATearDownThatFinishesEndsByItself) {
  bool spoke = false;
  {
    QuitGuard guard(1h, [&] { spoke = true; });
    guard.arm();
    guard.arm();
  }
  // Never armed, it never counts.
  {
    QuitGuard idle(1ms, [&] { spoke = true; });
  }
  EXPECT_FALSE(spoke);
}

}  // namespace
}  // namespace norl
