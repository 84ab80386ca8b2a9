#include "engine/engine.h"

namespace korvane::engine {

struct Engine::Impl {};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::string ResolveStateDir(const Options& options) { return options.state_dir; }

Result<std::unique_ptr<Engine>> Engine::Start(Options) {
  return Fail("the embedded engine is not part of this build yet; start korvane-engine and set DAGGER_HOST=unix://PATH");
}

Result<void> Engine::ServeConnection(int) { return Fail("engine not started"); }
Result<void> Engine::ListenUnix(const std::string&) { return Fail("engine not started"); }
void Engine::Shutdown() {}

}  // namespace korvane::engine
