/*
 * Stores named steps and runs them one after another, with the tasks of a step side by side in a
 * task group. One mutex guards the step list: adding, moving and executing take it exclusively.
 */
#include "stavik/stavik.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace stavik {
namespace {

// Writes "YYYY/MM/DD HH:MM:SS message\n" in local time to standard error with one write.
void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // A write may accept only part of the line, so the rest is sent again; errors other than an
  // interruption drop it silently.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Builder::Builder(Builder&& other) noexcept {
  // Only the source needs locking, as no other thread can know the object under construction yet.
  std::unique_lock<std::shared_mutex> lock(other.addmu);
  steps = std::move(other.steps);
}

Builder& Builder::operator=(Builder&& other) noexcept {
  // Must come before the lock, which would otherwise take the same mutex twice.
  if (this == &other) return *this;
  std::scoped_lock lock(addmu, other.addmu);
  steps = std::move(other.steps);
  return *this;
}

Builder& Builder::Step(std::string name, std::vector<stavik::Step> tasks) {
  std::unique_lock<std::shared_mutex> lock(addmu);
  buildStep step{std::move(name), {}};
  step.tasks.reserve(tasks.size());
  for (stavik::Step& task : tasks) step.tasks.push_back(std::move(task.Execute));
  steps.push_back(std::move(step));
  return *this;
}

std::expected<void, Error> Builder::Execute(const taskgroup::Context& ctx) {
  // Held for the whole run, so the references captured by the tasks stay valid; a task must not
  // call Step or Execute on this builder, as it would wait for itself.
  std::unique_lock<std::shared_mutex> lock(addmu);
  for (const buildStep& step : steps) {
    logLine("executing step: " + step.name);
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
    // Waiting here orders the steps: after an error, later ones are neither logged nor run.
    if (std::optional<Error> err = group.Wait()) return std::unexpected(std::move(*err));
  }
  return {};
}

Builder New() { return Builder(); }

}  // namespace stavik
