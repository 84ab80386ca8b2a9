/*
 * Finds a module's path from the running program's own location, then loads it and looks up one
 * symbol. Both steps report failure as an Error.
 */
#include "base/module_loader.h"

#include <dlfcn.h>

#include <filesystem>

namespace korvane {

Result<std::string> ModulePath(std::string_view file_name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) {
    return Failf("reading /proc/self/exe: {}", ec ? ec.message() : "not an absolute path");
  }
  // The closing slash keeps a sibling folder that merely begins with the same name from matching.
  const std::string build_dir = KORVANE_BUILD_DIR "/";
  if (program.string().starts_with(build_dir)) return build_dir + "lib/" + std::string(file_name);
  // Two parents up: /opt/k/bin/prog leads to /opt/k/lib/.
  return (program.parent_path().parent_path() / "lib" / file_name).string();
}

Result<void*> LoadModuleSymbol(const std::string& file, const char* symbol) {
  // Never unloaded: what the module makes runs its code until the process ends.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return Failf("{} cannot be loaded: {}", file, ::dlerror());
  void* address = ::dlsym(module, symbol);
  if (!address) return Failf("{} has no {}: {}", file, symbol, ::dlerror());
  return address;
}

}  // namespace korvane
