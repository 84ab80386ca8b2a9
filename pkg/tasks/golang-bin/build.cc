#include "pkg/tasks/golang-bin/build.h"

namespace korvane::tasks::golangbin {

Result<engineclient::FileID> Build(const taskgroup::Context& ctx, const engineclient::Container& container,
                                   const std::string& binname, const std::string& buildpath) {
  Logf("building binary: (binName={}) into (buildPath={})", binname, buildpath);
  std::string binpath = "dist/" + binname;
  // Without cgo the executable links no C library, so it runs on any base image (musl, glibc or none).
  engineclient::Container compiled = container.WithEnvVariable("CGO_ENABLED", "0")
                                         .Exec({.Args = {"go", "build", "-o", binpath, buildpath}});
  auto code = compiled.ExitCode(ctx);
  if (!code) return Forward(code);
  return compiled.File(binpath).ID(ctx);
}

}  // namespace korvane::tasks::golangbin
