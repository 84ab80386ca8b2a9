/*
 * Collects step builders and runs them concurrently in one task group, returning the group's error
 * if one fails.
 */
#include "pkg/pipelines/pipeline.h"

namespace korvane::pipelines {

Pipeline New(builder::Builder builder) {
  Pipeline set;
  set.builder = std::move(builder);
  return set;
}

void Pipeline::add(std::shared_ptr<stavik::Builder> pipeline) { pipelines.push_back(std::move(pipeline)); }

Result<void> Pipeline::Execute(const taskgroup::Context& ctx) {
  taskgroup::Group<Error> group(ctx);
  taskgroup::Context child = group.context();
  for (const auto& pipeline : pipelines) {
    // Copies the shared_ptr and the context, so the task doesn't depend on the loop variable.
    group.Go([pipeline, child]() -> std::optional<Error> {
      auto done = pipeline->Execute(child);
      if (!done) return Error{done.error().message};
      return std::nullopt;
    });
  }
  if (auto error = group.Wait()) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace korvane::pipelines
