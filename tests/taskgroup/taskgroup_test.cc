/*
 * Pins down how cancellation and error collection behave: a cancelled context reaches its
 * descendants but not its parent or siblings, and a group keeps the error that came first in time
 * while waiting for all its functions. The group tests fix the order of events with a latch or the
 * group's own context where the outcome depends on it.
 */
#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "taskgroup/taskgroup.h"

namespace taskgroup {
namespace {

TEST(Context, CancellationFlowsDownNeverUp) {
  EXPECT_FALSE(Context::Background().Done());

  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  cancel_parent();  // a second call is harmless
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(Context::Background().Done());

  // A child of a cancelled context starts cancelled; copies share the signal.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  Context copy = late;
  EXPECT_TRUE(copy.Done());
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(Context, WaitReturnsOnceCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Captures a copy of the cancel function, so the thread does not refer to the structured
  // binding.
  std::thread canceller([cancel = cancel] { cancel(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  canceller.join();
}

TEST(Group, NoErrorWhenAllSucceedAndContextCancelledAfterWait) {
  Group<std::string> group(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    group.Go([&]() -> std::optional<std::string> {
      ++ran;
      return std::nullopt;
    });
  }
  // Nothing has failed and Wait has not been called, so the context must still be live; the check
  // after Wait shows that Wait itself cancels it.
  EXPECT_FALSE(group.context().Done());
  EXPECT_EQ(group.Wait(), std::nullopt);
  EXPECT_EQ(ran.load(), 8);
  EXPECT_TRUE(group.context().Done());
}

TEST(Group, EmptyGroupWaitsAtOnce) {
  Group<int> group(Context::Background());
  EXPECT_EQ(group.Wait(), std::nullopt);
}

// The later failure waits for the group's cancellation, which happens only once the earlier
// error is recorded, so the order in time is fixed whatever the order of Go calls.
TEST(Group, FirstErrorInTimeWinsNotFirstInList) {
  for (bool first_listed_fails_first : {true, false}) {
    SCOPED_TRACE(first_listed_fails_first);
    Group<std::string> group(Context::Background());
    Context gctx = group.context();
    std::atomic<bool> late_returned{false};
    auto early = []() -> std::optional<std::string> { return "early"; };
    auto late = [gctx, &late_returned]() -> std::optional<std::string> {
      gctx.Wait();
      late_returned = true;
      return "late";
    };
    if (first_listed_fails_first) {
      group.Go(early);
      group.Go(late);
    } else {
      group.Go(late);
      group.Go(early);
    }
    EXPECT_EQ(group.Wait(), "early");
    EXPECT_TRUE(late_returned.load());  // Wait waited for the late one too
  }
}

TEST(Group, ParentCancellationReachesGroupContext) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Group<int> group(parent);
  std::latch started(1);
  group.Go([&, gctx = group.context()]() -> std::optional<int> {
    started.count_down();
    gctx.Wait();
    return std::nullopt;
  });
  // Cancels only once the function has begun, so the cancellation has to reach a function already
  // running in the group.
  started.wait();
  cancel();
  // A parent's cancellation alone is no error: the function returned nullopt, and so does Wait.
  EXPECT_EQ(group.Wait(), std::nullopt);
}

// The outer function returns while the inner one still sleeps, so Wait must count work added after
// it may have begun waiting. The 7 shows that the inner error is kept too.
TEST(Group, GoFromInsideARunningFunctionIsWaitedFor) {
  Group<int> group(Context::Background());
  std::atomic<bool> inner_done{false};
  group.Go([&]() -> std::optional<int> {
    group.Go([&]() -> std::optional<int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      inner_done = true;
      return 7;
    });
    return std::nullopt;
  });
  EXPECT_EQ(group.Wait(), 7);
  EXPECT_TRUE(inner_done.load());
}

}  // namespace
}  // namespace taskgroup
