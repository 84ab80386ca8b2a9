// stavik runs a build as an ordered list of named steps; the tasks of a step run concurrently
// and the first step with a failing task ends the build with that task's error.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "taskgroup/taskgroup.h"

namespace stavik {

// Handed by value to every task; it carries no cancellation, deadline or values.
struct Context {};

struct Error {
  std::string message;
};

// A task: returns an error or nothing.
using StepExecuteFunc = std::function<std::expected<void, Error>(Context)>;

// One task of a step, as given to Builder::Step.
struct Step {
  StepExecuteFunc Execute;
};

// An ordered list of steps. Step and Execute on one builder exclude each other.
// A builder can be moved (before it is shared between threads) and executed again.
class Builder {
 public:
  Builder() = default;
  Builder(Builder&& other) noexcept;
  Builder& operator=(Builder&& other) noexcept;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Appends a step named name holding the given tasks in order; returns *this.
  Builder& Step(std::string name, std::vector<stavik::Step> tasks);
  Builder& Step(std::string name, std::initializer_list<stavik::Step> tasks = {}) {
    return Step(std::move(name), std::vector<stavik::Step>(tasks));
  }

  // Runs the steps in order, logging "executing step: <name>" for each, each task of a step on
  // its own thread. Returns the first error in time of the first failing step, unchanged.
  // ctx only parents each step's task group; tasks never see it.
  std::expected<void, Error> Execute(const taskgroup::Context& ctx);

 private:
  struct buildStep {
    std::string name;
    std::vector<StepExecuteFunc> tasks;
  };

  korvane::Mutex addmu;
  std::vector<buildStep> steps KORVANE_GUARDED_BY(addmu);
};

// A builder with no steps.
Builder New();

}  // namespace stavik
