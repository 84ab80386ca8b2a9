// The embedded engine's module entry point: the one symbol the loader looks up.
#include "engineclient/embedded/embedded.h"
#include "engineclient/loader/loader.h"

extern "C" __attribute__((visibility("default"))) korvane::Result<korvane::engineclient::InProcessEngine>
korvane_embedded_start(const korvane::engineclient::ConnectOptions& options) {
  return korvane::engineclient::embedded::Start(options);
}

// The entry point has the type the loader calls it through.
static_assert(std::is_same_v<decltype(korvane_embedded_start), korvane::engineclient::loader::StartFunction>);
