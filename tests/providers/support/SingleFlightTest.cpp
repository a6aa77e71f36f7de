#include "providers/support/SingleFlight.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norl
