/*
 * Collects named steps under one mutex and runs them strictly in order. Each step gets a task
 * group of its own, and the wait at its end is the barrier that lets a later step rely on an
 * earlier one. Execution reads the list without consuming it, so the builder can run again.
 */
#include "stavik/stavik.h"

#include "base/base.h"

#include <exception>
#include <optional>
#include <string_view>

namespace stavik {

Builder::Builder(Builder&& other) noexcept {
  // The two locks are taken one after the other, not nested, so two builders moved into each other
  // cannot deadlock.
  std::vector<buildStep> taken;
  {
    korvane::MutexLock lock(other.addmu);
    taken = std::move(other.steps);
  }
  korvane::MutexLock lock(addmu);
  steps = std::move(taken);
}

Builder& Builder::operator=(Builder&& other) noexcept {
  if (this == &other) return *this;
  std::vector<buildStep> taken;
  {
    korvane::MutexLock lock(other.addmu);
    taken = std::move(other.steps);
  }
  korvane::MutexLock lock(addmu);
  steps = std::move(taken);
  return *this;
}

Builder& Builder::Step(std::string name, std::vector<stavik::Step> tasks) {
  korvane::MutexLock lock(addmu);
  buildStep step{std::move(name), {}};
  step.tasks.reserve(tasks.size());
  for (stavik::Step& task : tasks) step.tasks.push_back(std::move(task.Execute));
  steps.push_back(std::move(step));
  return *this;
}

std::expected<void, Error> Builder::Execute(const taskgroup::Context& ctx) {
  // Held for the whole run: the task lambdas keep references into steps until Wait has joined
  // them.
  korvane::MutexLock lock(addmu);
  for (const buildStep& step : steps) {
    korvane::LogLine("executing step: " + step.name);
    taskgroup::Group<Error> group(ctx);
    for (const StepExecuteFunc& task : step.tasks) {
      group.Go([&task, &step]() -> std::optional<Error> {
        if (!task) return Error{"step \"" + step.name + "\" has a task with no function"};
        try {
          std::expected<void, Error> result = task(Context{});
          if (result) return std::nullopt;
          return std::move(result.error());
        } catch (const std::exception& e) {
          // A task is not meant to throw; the build fails rather than the process.
          return Error{"step \"" + step.name + "\": task threw: " + e.what()};
        }
      });
    }
    // A failing task does not stop its siblings, which are joined first; the steps after it are
    // neither logged nor started.
    if (std::optional<Error> err = group.Wait()) return std::unexpected(std::move(*err));
  }
  return {};
}

Builder New() { return Builder(); }

}  // namespace stavik
