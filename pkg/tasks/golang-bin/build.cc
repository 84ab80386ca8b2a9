#include "pkg/tasks/golang-bin/build.h"

#include <cstdlib>
#include <string_view>

namespace korvane::tasks::golangbin {

namespace {
// With KORVANE_GO_BUILD_CACHE=1 (that value only) Go's build cache lives in the module cache's
// volume, next to the modules: no module path can be "go-build".
constexpr const char* goBuildCache = "/cache/go-build";

bool keepBuildCache() {
  const char* v = std::getenv("KORVANE_GO_BUILD_CACHE");
  return v != nullptr && std::string_view(v) == "1";
}
}  // namespace

Result<engineclient::FileID> Build(const taskgroup::Context& ctx, const engineclient::Container& container,
                                   const std::string& binname, const std::string& buildpath) {
  Logf("building binary: (binName={}) into (buildPath={})", binname, buildpath);
  std::string binpath = "dist/" + binname;
  // Without cgo the executable links no C library, so it runs on any base image (musl, glibc or none).
  engineclient::Container compiled = container.WithEnvVariable("CGO_ENABLED", "0");
  if (keepBuildCache()) compiled = compiled.WithEnvVariable("GOCACHE", goBuildCache);
  compiled = compiled.Exec({.Args = {"go", "build", "-o", binpath, buildpath}});
  auto code = compiled.ExitCode(ctx);
  if (!code) return Forward(code);
  return compiled.File(binpath).ID(ctx);
}

}  // namespace korvane::tasks::golangbin
