#include "providers/support/SingleFlight.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace norl {
namespace {

TEST(SingleFlightTest, CallsDuringARunShareExactlyOneMoreRun) {
  SingleFlight flight;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::thread first([&] {
    flight.run([&] {
      ++runs;
      released.wait();
    });
  });
  while (flight.runs() < 1) std::this_thread::yield();
  std::vector<std::thread> others;
  for (int i = 0; i < 5; ++i) others.emplace_back([&] { flight.run([&] { ++runs; }); });
  while (flight.waiting() < 5) std::this_thread::yield();
  release.set_value();
  first.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(runs.load(), 2);
  flight.run([&] { ++runs; });  // idle again: a call runs at once
  EXPECT_EQ(runs.load(), 3);
}

TEST(SingleFlightTest, EachCallerGetsTheFailureOfTheRunThatServedIt) {
  SingleFlight flight;
  EXPECT_THROW(flight.run([] { throw std::runtime_error("disk full"); }), std::runtime_error);
  EXPECT_NO_THROW(flight.run([] {}));
}

// A caller that wakes only after many later runs still gets the failure of the run that served
// it, never a success. A signal handler that waits holds the caller asleep meanwhile.
std::atomic<bool> holdInHandler{false};
std::atomic<bool> inHandler{false};
void stall(int) {
  inHandler = true;
  while (holdInHandler) {
  }
}

TEST(SingleFlightTest, ALateWaiterStillGetsItsRunsFailure) {
  struct sigaction action {};
  action.sa_handler = stall;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  SingleFlight flight;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] { flight.run([&] { released.wait(); }); });
  while (flight.runs() < 1) std::this_thread::yield();
  auto failing = [] { throw std::runtime_error("disk full"); };
  std::atomic<int> failures{0};
  auto waiter = [&] {
    try {
      flight.run(failing);
    } catch (const std::runtime_error&) {
      ++failures;
    }
  };
  std::thread prompt(waiter);
  std::thread late(waiter);
  while (flight.waiting() < 2) std::this_thread::yield();
  holdInHandler = true;
  pthread_kill(late.native_handle(), SIGUSR1);
  while (!inHandler) std::this_thread::yield();

  release.set_value();
  first.join();
  prompt.join();  // ran the failing run itself
  for (int i = 0; i < 12; ++i) flight.run([] {});
  holdInHandler = false;
  late.join();
  EXPECT_EQ(failures.load(), 2);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace norl
