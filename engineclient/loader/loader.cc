/*
 * Connects a client whose in-process engine comes from a shared module, which is found, loaded and
 * started inside the callback given to engineclient::Connect, so a unix host never touches it.
 */
#include "engineclient/loader/loader.h"

#include "base/module_loader.h"

namespace korvane::engineclient::loader {

Result<std::string> ModulePath() {
  auto path = korvane::ModulePath(kModuleFile);
  if (!path) return Wrapf(path.error(), "the embedded engine's module cannot be found: {}", path.error().message);
  return path;
}

Result<StartFunction*> Load(const std::string& file) {
  auto start = LoadModuleSymbol(file, kStartSymbol);
  if (!start) return Wrapf(start.error(), "the embedded engine's module {}", start.error().message);
  // The cast checks nothing; the static_assert beside the module's entry point keeps the two types
  // equal.
  return reinterpret_cast<StartFunction*>(*start);
}

Result<Client> Connect(const taskgroup::Context& ctx, const ConnectOptions& options) {
  return engineclient::Connect(ctx, options, [](const ConnectOptions& start_options) -> Result<InProcessEngine> {
    auto file = ModulePath();
    if (!file) return Forward(file);
    auto start = Load(*file);
    if (!start) return Forward(start);
    return (**start)(start_options);
  });
}

}  // namespace korvane::engineclient::loader
