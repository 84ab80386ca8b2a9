// korvane-engine cache: looks after the step cache shared through a registry.
#pragma once

namespace korvane::tool {

// Runs "cache prune --repo R --older-than DURATION" (argv[0] is "cache"); answers the exit status.
int RunCache(int argc, char** argv);

}  // namespace korvane::tool
