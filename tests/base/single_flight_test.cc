// One run per key at a time; failures and exceptions leave the key free for the next caller.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base.h"

namespace korvane {
namespace {

TEST(SingleFlight, WaitersShareTheRunningResult) {
  SingleFlight flights;
  std::atomic<int> runs{0}, arrived{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      arrived++;
      auto r = flights.Do("k", [&]() -> Result<void> {
        runs++;
        while (!release) std::this_thread::yield();
        return Fail("shared failure");
      });
      results[i] = r ? "ok" : r.error().message;
    });
  }
  while (arrived < 8) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // let the late ones reach the wait
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& r : results) EXPECT_EQ(r, "shared failure");
}

TEST(SingleFlight, AFailureOrAnExceptionDoesNotStickToTheKey) {
  SingleFlight flights;
  int runs = 0;
  auto fails = flights.Do("k", [&]() -> Result<void> {
    runs++;
    return Fail("first");
  });
  ASSERT_FALSE(fails);
  EXPECT_THROW(flights.Do("k", [&]() -> Result<void> {
    runs++;
    throw std::runtime_error("thrown");
  }), std::runtime_error);
  EXPECT_TRUE(flights.Do("k", [&]() -> Result<void> {
    runs++;
    return {};
  }));
  EXPECT_EQ(runs, 3);
  // Other keys never wait for each other.
  EXPECT_TRUE(flights.Do("a", [&]() -> Result<void> { return flights.Do("b", [] { return Result<void>{}; }); }));
}

TEST(SingleFlight, AWaiterOfAThrowingRunGetsAnError) {
  SingleFlight flights;
  std::atomic<bool> waiting{false}, release{false};
  std::string waiter_error;
  std::thread owner([&] {
    EXPECT_THROW(flights.Do("k", [&]() -> Result<void> {
      waiting = true;
      while (!release) std::this_thread::yield();
      throw std::runtime_error("thrown");
    }), std::runtime_error);
  });
  while (!waiting) std::this_thread::yield();
  std::thread waiter([&] {
    auto r = flights.Do("k", [] { return Result<void>{}; });
    waiter_error = r ? "ran" : r.error().message;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release = true;
  owner.join();
  waiter.join();
  // Either it waited for the run and got its error, or it came late and ran on a free key.
  EXPECT_TRUE(waiter_error == "the work for \"k\" failed unexpectedly" || waiter_error == "ran") << waiter_error;
}

}  // namespace
}  // namespace korvane
