// korvane: builds the Go program of the current directory into an image and publishes it.
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "pkg/builder/builder.h"
#include "pkg/cli/custom.h"
#include "pkg/pipelines/golang-bin/golang_bin.h"
#include "pkg/pipelines/pipeline.h"
#include "taskgroup/taskgroup.h"

namespace {

using korvane::Result;

// Opens the engine connection and runs the Go binary image pipeline of this program.
Result<void> Run(const taskgroup::Context& ctx) {
  auto builder = korvane::builder::New(ctx);
  if (!builder) return Forward(builder);
  auto set = korvane::pipelines::New(*builder);
  auto image = std::make_shared<korvane::pipelines::DockerImageOpt>(
      korvane::pipelines::DockerImageOpt{.ImageName = "korvane", .ImageTag = ""});
  auto opts = std::make_shared<korvane::pipelines::GolangBinOpts>(korvane::pipelines::GolangBinOpts{
      .Image = image,
      .BuildPath = "main.go",
      .BinName = "korvane",
      .BaseImage = korvane::pipelines::RegistryHost() + "/docker-proxy/library/docker:dind"});
  set.WithGolangBin(opts);
  return set.Execute(ctx);
}

void OnBrokenPipe(int) {}

// A reader of standard output or error that goes away (`korvane | head`) must not end the build:
// writes there fail with EPIPE instead. A handler that does nothing, not SIG_IGN, which the
// commands the engine starts would inherit.
void SurviveBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = OnBrokenPipe;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  SurviveBrokenPipes();
  korvane::LogLine("building korvane");
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<void> result = korvane::cli::NewCustomGoBuild("golangbin", Run, args);
  if (!result) {
    korvane::LogLine(result.error().message);
    // The engine has stopped with the run's builder, its progress written out.
    std::exit(1);
  }
  return 0;
}
