// A stand-in engine: runs one container (runs_root lower upper args…) and exits with its code; with
// --check runs_root runtime it prints what CheckPrerequisites says (run as another user by tests).
#include <cstdio>
#include <cstring>

#include "engine/exec/exec.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--check") == 0) {
    auto runner = korvane::exec::Runner::Create({argv[3], argv[2]});
    if (!runner) {
      std::printf("%s", runner.error().message.c_str());
      return 2;
    }
    auto ok = (*runner)->CheckPrerequisites();
    std::printf("%s", ok ? "ok" : ok.error().message.c_str());
    return ok ? 0 : 1;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s runs_root lower upper command...\n", argv[0]);
    return 2;
  }
  auto runner = korvane::exec::Runner::Create({"runc", argv[1]});
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().message.c_str());
    return 2;
  }
  korvane::exec::RunSpec spec;
  spec.rootfs_lowers = {argv[2]};
  spec.rootfs_upper = argv[3];
  spec.args.assign(argv + 4, argv + argc);
  auto result = (*runner)->Run(spec);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 2;
  }
  return result->exit_code;
}
