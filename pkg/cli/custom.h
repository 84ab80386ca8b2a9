// The root command of korvane: parses the process arguments, answers help, flag errors and
// shell-completion requests itself, and otherwise calls the run function.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/base.h"
#include "taskgroup/taskgroup.h"

namespace korvane::cli {

// The command's work; it is handed the background context.
using RunFunc = std::function<korvane::Result<void>(const taskgroup::Context&)>;

// Builds the root command with usage "korvane build <command>" and executes it against args
// (every process argument after the program name). Help and completion answers go to standard
// output; a flag error or the run function's error is reported on standard error as
// "Error: <message>" and the usage text, and is returned unchanged. Help and completion
// return success without calling runf.
korvane::Result<void> NewCustomGoBuild(const std::string& command, RunFunc runf,
                                       const std::vector<std::string>& args);

}  // namespace korvane::cli
