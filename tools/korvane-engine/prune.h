// korvane-engine prune: frees space in a state directory now.
#pragma once

namespace korvane::tool {

// Runs "prune [--state DIR] [--all]" (argv[0] is "prune"); answers the exit status.
int RunPrune(int argc, char** argv);

}  // namespace korvane::tool
