// Every index runs once; the first error ends the hand-out and is the result.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.h"

namespace korvane {
namespace {

TEST(ForEachParallel, RunsEveryIndexOnce) {
  // Zero threads must still get all the work done, and 16 gives many workers competing for the
  // indices.
  for (unsigned threads : {0u, 1u, 3u, 16u}) {
    // The vector gets its full size at once because atomics cannot be moved, which growing it
    // would require.
    std::vector<std::atomic<int>> runs(500);
    auto r = ForEachParallel(runs.size(), threads, [&](size_t i) -> Result<void> {
      runs[i]++;
      return {};
    });
    ASSERT_TRUE(r.has_value()) << threads;
    for (size_t i = 0; i < runs.size(); i++) EXPECT_EQ(runs[i], 1) << "index " << i << ", threads " << threads;
  }
}

TEST(ForEachParallel, NothingToDoCallsNothing) {
  bool called = false;
  EXPECT_TRUE(ForEachParallel(0, 4, [&](size_t) -> Result<void> {
    called = true;
    return {};
  }));
  EXPECT_FALSE(called);
}

TEST(ForEachParallel, OneThreadStopsAtTheFirstError) {
  // A plain vector without a lock is enough here because one thread makes the calls one after
  // another.
  std::vector<size_t> seen;
  auto r = ForEachParallel(10, 1, [&](size_t i) -> Result<void> {
    seen.push_back(i);
    if (i == 3) return Failf("index {}", i);
    // Index 5 would fail as well, but the hand-out ends at 3, so this text must not show up in the
    // result.
    if (i == 5) return Fail("a later error");
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "index 3");
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(ForEachParallel, ManyThreadsKeepOneErrorAndHandOutNoMore) {
  constexpr unsigned kThreads = 4;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<std::string> texts;
  auto r = ForEachParallel(1000, kThreads, [&](size_t i) -> Result<void> {
    calls++;
    // Every call fails with a text of its own, so the result can be matched to a call that really
    // happened, whichever thread came first.
    std::string text = "failed at " + std::to_string(i);
    std::lock_guard lock(mu);
    texts.insert(text);
    return Fail(text);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(texts.contains(r.error().message)) << r.error().message;
  // Each thread stops after its own failure at the latest.
  EXPECT_LE(calls.load(), static_cast<int>(kThreads));
}

}  // namespace
}  // namespace korvane
