// Stands in for the program's entry with a run function that only reports that it ran:
// prints "ran" (and whether its context was live) and fails with KORVANE_TEST_RUN_ERROR if set.
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/base.h"
#include "pkg/cli/custom.h"

int main(int argc, char** argv) {
  korvane::LogLine("building korvane");
  auto run = [](const taskgroup::Context& ctx) -> korvane::Result<void> {
    korvane::WriteAll(STDOUT_FILENO, ctx.Done() ? "ran with a cancelled context\n" : "ran\n");
    if (const char* err = std::getenv("KORVANE_TEST_RUN_ERROR")) return korvane::Fail(err);
    return {};
  };
  korvane::Result<void> result =
      korvane::cli::NewCustomGoBuild("golangbin", run, std::vector<std::string>(argv + 1, argv + argc));
  if (!result) {
    korvane::LogLine(result.error().message);
    std::exit(1);
  }
  return 0;
}
