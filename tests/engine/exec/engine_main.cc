// A stand-in engine: runs one container (runs_root lower upper args…) and exits with its code.
#include <cstdio>

#include "engine/exec/exec.h"

int main(int argc, char** argv) {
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
