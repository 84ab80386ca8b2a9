#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <latch>
#include <stdexcept>
#include <string_view>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

#include "stavik/stavik.h"

namespace stavik {
namespace {

using korvane::testsupport::MaskTimestamps;


// Redirects standard error to a temporary file while alive; Text() gives what was written with
// each leading "YYYY/MM/DD HH:MM:SS" replaced by "T".
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    char path[] = "/tmp/stavik_test_XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }

  std::string Text() {
    Restore();
    std::string text;
    char buf[4096];
    ssize_t n;
    ::lseek(file_, 0, SEEK_SET);
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return MaskTimestamps(text);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int saved_ = -1;
  int file_ = -1;
};

std::expected<void, Error> Ok() { return {}; }
std::unexpected<Error> Err(std::string text) { return std::unexpected(Error{std::move(text)}); }

Step Task(std::function<std::expected<void, Error>()> fn) {
  return Step{[fn = std::move(fn)](Context) { return fn(); }};
}

// Builds a step list from a compact description: each step is a name and, per task, the
// error text it returns ("" for success).
struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
  std::string want_error;  // "" for success
  std::string want_log;
};

TEST(Builder, StepsRunInOrderAndTheFirstFailingStepEndsTheBuild) {
  const std::vector<Case> cases = {
      {"no steps", {}, "", ""},
      {"empty step is logged and the next follows",
       {{"empty", {}}, {"after", {""}}},
       "",
       "T executing step: empty\nT executing step: after\n"},
      {"first step fails, second never logged",
       {{"one", {"boom"}}, {"two", {""}}},
       "boom",
       "T executing step: one\n"},
      {"a failing task fails its step even when a sibling succeeds",
       {{"one", {"", "bad\nmultiline"}}, {"two", {""}}},
       "bad\nmultiline",
       "T executing step: one\n"},
      {"last step fails after the others ran",
       {{"a", {"", ""}}, {"b", {""}}, {"c", {"late"}}},
       "late",
       "T executing step: a\nT executing step: b\nT executing step: c\n"},
      {"step names are logged as given",
       {{"build golang", {""}}, {"", {""}}},
       "",
       "T executing step: build golang\nT executing step: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b = New();
    for (const auto& [name, tasks] : c.steps) {
      std::vector<Step> steps;
      for (const std::string& err : tasks) {
        steps.push_back(Task([err]() -> std::expected<void, Error> {
          if (err.empty()) return Ok();
          return Err(err);
        }));
      }
      b.Step(name, steps);
    }
    StderrCapture capture;
    auto result = b.Execute(taskgroup::Context::Background());
    std::string log = capture.Text();
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.want_error);
    }
    EXPECT_EQ(log, c.want_log);
  }
}

// Of two failing tasks the one that fails first in time wins, wherever it is in the list, and
// Execute returns only after the later one has returned too.
TEST(Builder, FirstFailureInTimeWinsAndAllTasksAreWaitedFor) {
  for (bool first_listed_fails_first : {true, false}) {
    SCOPED_TRACE(first_listed_fails_first);
    std::latch early_failed(1);
    std::atomic<bool> late_returned{false};
    Step early = Task([&] {
      early_failed.count_down();
      return std::expected<void, Error>(Err("early"));
    });
    Step late = Task([&] {
      early_failed.wait();
      // The early error is recorded just after its task returns; give it room to be.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      late_returned = true;
      return std::expected<void, Error>(Err("late"));
    });
    Builder b = New();
    if (first_listed_fails_first) {
      b.Step("both fail", {early, late});
    } else {
      b.Step("both fail", {late, early});
    }
    StderrCapture capture;
    auto result = b.Execute(taskgroup::Context::Background());
    capture.Text();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "early");
    EXPECT_TRUE(late_returned.load());
  }
}

TEST(Builder, TasksOfAStepRunConcurrentlyAndSeeEarlierStepsWrites) {
  // Each task waits for the other: they can only both finish if they run at the same time.
  std::latch both(2);
  int written = 0;
  int seen = -1;
  Builder b = New();
  b.Step("together", {Task([&] {
                        both.arrive_and_wait();
                        written = 42;
                        return Ok();
                      }),
                      Task([&] {
                        both.arrive_and_wait();
                        return Ok();
                      })})
      .Step("later", {Task([&] {
        seen = written;
        return Ok();
      })});
  StderrCapture capture;
  EXPECT_TRUE(b.Execute(taskgroup::Context::Background()).has_value());
  capture.Text();
  EXPECT_EQ(seen, 42);
}

TEST(Builder, CancellingTheCallersContextStopsNothing) {
  auto [ctx, cancel] = taskgroup::WithCancel(taskgroup::Context::Background());
  std::vector<std::string> ran;
  std::mutex mu;
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(std::move(what));
  };
  Builder b = New();
  b.Step("one", {Task([&, cancel = cancel] {
                   cancel();
                   // Still running after the cancellation, and not told about it.
                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                   record("one");
                   return Ok();
                 })})
      .Step("two", {Task([&] {
        record("two");
        return Ok();
      })});
  StderrCapture capture;
  EXPECT_TRUE(b.Execute(ctx).has_value());
  EXPECT_EQ(capture.Text(), "T executing step: one\nT executing step: two\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));

  // An already cancelled context runs every step too, and the builder runs again in full.
  StderrCapture again;
  EXPECT_TRUE(b.Execute(ctx).has_value());
  EXPECT_EQ(again.Text(), "T executing step: one\nT executing step: two\n");
  EXPECT_EQ(ran.size(), 4u);
}

TEST(Builder, StepAndExecuteExcludeEachOther) {
  Builder b = New();
  std::atomic<bool> added{false};
  std::thread adder;
  bool spawned = false;
  b.Step("running", {Task([&] {
    if (spawned) return Ok();  // only the first run races a Step call
    spawned = true;
    adder = std::thread([&] {
      b.Step("added later", {});
      added = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Step must still be waiting for Execute to let go of the builder.
    EXPECT_FALSE(added.load());
    return Ok();
  })});
  StderrCapture capture;
  EXPECT_TRUE(b.Execute(taskgroup::Context::Background()).has_value());
  adder.join();
  EXPECT_EQ(capture.Text(), "T executing step: running\n");
  EXPECT_TRUE(added.load());

  StderrCapture again;
  EXPECT_TRUE(b.Execute(taskgroup::Context::Background()).has_value());
  EXPECT_EQ(again.Text(), "T executing step: running\nT executing step: added later\n");
}

TEST(Builder, MovedBuilderKeepsItsStepsAndBrokenTasksFailTheirStep) {
  const struct {
    Step task;
    std::string want;
  } cases[] = {
      {Step{}, "step \"broken\" has a task with no function"},
      {Task([]() -> std::expected<void, Error> { throw std::runtime_error("bad json"); }),
       "step \"broken\": task threw: bad json"},
  };
  for (const auto& c : cases) {
    Builder a = New();
    a.Step("moved", {Task([] { return Ok(); })}).Step("broken", {c.task}).Step("never", {});
    std::vector<Builder> list;
    list.push_back(std::move(a));
    StderrCapture capture;
    auto result = list[0].Execute(taskgroup::Context::Background());
    EXPECT_EQ(capture.Text(), "T executing step: moved\nT executing step: broken\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);
  }
}

}  // namespace
}  // namespace stavik
