// The BuildKit module's entry point: the one symbol the engine looks up after loading it.
#include "engine/bkworker/bkworker.h"

extern "C" __attribute__((visibility("default"))) korvane::Result<std::unique_ptr<korvane::solver::Worker>>
korvane_buildkit_worker(const korvane::bkworker::ModuleSettings& settings) {
  using namespace korvane;
  auto address = buildkit::ParseAddress(settings.buildkit_host, settings.docker_host);
  if (!address) return Forward(address);
  auto client = buildkit::Client::Connect(*address, settings.tls);
  if (!client) return Forward(client);
  return bkworker::New(std::move(*client));
}

// The factory has the type the engine calls it through.
static_assert(std::is_same_v<decltype(korvane_buildkit_worker), korvane::bkworker::Factory>);
