/*
 * Turns one set of options into three ordered steps: compile the program while the base image
 * loads, copy the executable into that image, then publish it. WithGolangBin prepares the lambdas
 * and queues them; they run when Pipeline::Execute drives the step builder. Results travel through
 * a shared Slots object, which relies on the step order and on the two tasks of the first step
 * writing different fields.
 */
#include "pkg/pipelines/golang-bin/golang_bin.h"

#include <chrono>
#include <cstdlib>

#include "pkg/tasks/container/container.h"
#include "pkg/tasks/golang-bin/build.h"
#include "pkg/tasks/golang/cache.h"

namespace korvane::pipelines {

namespace {

// What the tasks of one pipeline hand to each other, each written in one step and read in a later one.
struct Slots {
  engineclient::FileID bin;
  engineclient::Container build;
  engineclient::Container scratch;
  engineclient::Container finalImage;
};

// Step tasks return stavik's error type, so only the message is carried over.
std::expected<void, stavik::Error> Done(const Result<void>& result) {
  if (!result) return std::unexpected(stavik::Error{result.error().message});
  return {};
}

std::string MillisecondsNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The compile task: loads the golang image, mounts the source at /src, attaches the module
// cache and compiles; fills build and bin.
Result<void> Compile(const engineclient::Client& client, const taskgroup::Context& ctx, const std::string& registry,
                     const GolangBinOpts& opts, Slots& slots) {
  auto golang = tasks::container::LoadImage(client, registry + "/docker-proxy/library/golang");
  auto mounted = tasks::container::MountCurrent(ctx, client, golang, "/src");
  if (!mounted) return Forward(mounted);
  auto workdir = tasks::container::Workdir(*mounted, "/src");
  auto cached = tasks::golang::Cache(ctx, client, workdir);
  // A failed cache read leaves a default container in the slot, not a value from an earlier run.
  slots.build = cached ? *cached : engineclient::Container();
  if (!cached) return Forward(cached);
  auto bin = tasks::golangbin::Build(ctx, slots.build, opts.BinName, opts.BuildPath);
  slots.bin = bin ? *bin : engineclient::FileID();
  if (!bin) return Forward(bin);
  return {};
}

}  // namespace

std::string RegistryHost() {
  const char* env = std::getenv("KORVANE_REGISTRY");
  if (env != nullptr && env[0] != '\0') return env;
  return KORVANE_DEFAULT_REGISTRY;
}

Pipeline& Pipeline::WithGolangBin(std::shared_ptr<GolangBinOpts> opts) {
  // opts and opts->Image must already be non-null here; the remaining fields are read when the
  // steps run.
  Logf("building image: {}", opts->Image->ImageName);
  engineclient::Client client = builder.Dagger;
  taskgroup::Context ctx = taskgroup::Context::Background();
  // The lambdas capture by copy, so a shared_ptr makes them see the same slots and keeps these
  // alive after this function returns.
  auto slots = std::make_shared<Slots>();
  auto steps = std::make_shared<stavik::Builder>(stavik::New());
  // Read once, so the references built below agree on the host even if the environment changes
  // before the run.
  std::string registry = RegistryHost();

  auto compile = [=](stavik::Context) { return Done(Compile(client, ctx, registry, *opts, *slots)); };
  auto base = [=](stavik::Context) -> std::expected<void, stavik::Error> {
    // Writes to the caller's options while compile may be running; compile reads only BinName and
    // BuildPath, so the two don't touch the same field.
    if (opts->BaseImage.empty()) opts->BaseImage = registry + "/docker-proxy/library/busybox";
    slots->scratch = tasks::container::LoadImage(client, opts->BaseImage);
    return {};
  };
  auto assemble = [=](stavik::Context) -> std::expected<void, stavik::Error> {
    // For BinName "app" the file is mounted at /tmp/app and copied to /bin/app; the entrypoint
    // names the copy, not the mount.
    std::string tempmount = "/tmp/" + opts->BinName;
    std::string usrbin = "/bin/" + opts->BinName;
    slots->finalImage = tasks::container::MountFileFromLoaded(slots->scratch, slots->bin, tempmount)
                            .Exec({.Args = {"cp", tempmount, usrbin}})
                            .WithEntrypoint({usrbin});
    return {};
  };
  auto publish = [=](stavik::Context) {
    // The tag is chosen just before publishing and stored in the shared options, so the caller can
    // read it afterwards and a second run reuses it.
    if (opts->Image->ImageTag.empty()) opts->Image->ImageTag = MillisecondsNow();
    std::string address = registry + "/brenmo/" + opts->Image->ImageName + ":" + opts->Image->ImageTag;
    auto published = slots->finalImage.Publish(ctx, address);
    return Done(published ? Result<void>() : Forward(published));
  };

  // Assemble needs both bin and scratch, and publish needs finalImage, so these steps can't be
  // reordered or merged.
  steps->Step("build golang", {stavik::Step{compile}, stavik::Step{base}});
  steps->Step("create-production-image", {stavik::Step{assemble}});
  steps->Step("upload-image", {stavik::Step{publish}});
  add(std::move(steps));
  return *this;
}

}  // namespace korvane::pipelines
