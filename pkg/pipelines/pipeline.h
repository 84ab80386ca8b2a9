// The pipeline set of a run: step builders that execute side by side on one engine connection.
#pragma once

#include <memory>
#include <vector>

#include "base/base.h"
#include "pkg/builder/builder.h"
#include "stavik/stavik.h"
#include "taskgroup/taskgroup.h"

namespace korvane::pipelines {

struct GolangBinOpts;

class Pipeline {
 public:
  // Adds the Go binary image pipeline (pkg/pipelines/golang-bin); sends nothing until Execute.
  Pipeline& WithGolangBin(std::shared_ptr<GolangBinOpts> opts);

  // Runs every step builder on a thread of its own and waits for all; answers the error that
  // happened first in time, unchanged. Logs nothing.
  Result<void> Execute(const taskgroup::Context& ctx);

  // Appends one step builder; for the pipeline kinds.
  void add(std::shared_ptr<stavik::Builder> pipeline);

  builder::Builder builder;
  std::vector<std::shared_ptr<stavik::Builder>> pipelines;
};

Pipeline New(builder::Builder builder);

}  // namespace korvane::pipelines
