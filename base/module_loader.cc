#include "base/module_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/trusted_file.h"

namespace korvane {

namespace {

constexpr std::string_view kWho = "the program";

std::unexpected<Error> Refuse(const std::string& file, const std::string& entry, const std::string& why) {
  return Failf(ErrorKind::kPermissionDenied, "{} is refused: {} {}", file, entry, why);
}

}  // namespace

Result<std::string> ModulePath(std::string_view file_name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) {
    return Failf("reading /proc/self/exe: {}", ec ? ec.message() : "not an absolute path");
  }
  const std::string build_dir = KORVANE_BUILD_DIR "/";
  if (program.string().starts_with(build_dir)) return build_dir + "lib/" + std::string(file_name);
  return (program.parent_path().parent_path() / "lib" / "korvane" / file_name).string();
}

Result<UniqueFd> OpenTrustedModule(const std::string& file) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(file).lexically_normal();
  if (!path.is_absolute() || !path.has_filename()) return Failf("{} is refused: it is not an absolute path of a file", file);
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) names.push_back(part.string());

  // Each folder from the root down is opened below the one checked before it, never through a
  // symlink, so what is checked is what the next step opens.
  std::string at = "/";
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Failf("{} cannot be loaded: opening /: {}", file, std::strerror(errno));
  for (size_t i = 0;; ++i) {
    struct stat st;
    if (::fstat(folder.get(), &st) != 0) return Failf("{} cannot be loaded: {}: {}", file, at, std::strerror(errno));
    if (auto why = WhyNotTrusted(st, TrustedOwner::kRootOrRunningUser, kWho, /*allow_sticky=*/true)) {
      return Refuse(file, at, *why);
    }
    const bool last = i + 1 == names.size();
    at = (fs::path(at) / names[i]).string();
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC
                           : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(folder.get(), names[i].c_str(), flags));
    if (!next.valid()) {
      const int error = errno;
      struct stat link;
      if ((error == ELOOP || error == ENOTDIR) && ::fstatat(folder.get(), names[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        return Refuse(file, at, "is a symlink");
      }
      return Failf("{} cannot be loaded: {}: {}", file, at, std::strerror(error));
    }
    if (!last) {
      folder = std::move(next);
      continue;
    }
    if (::fstat(next.get(), &st) != 0) return Failf("{} cannot be loaded: {}", file, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Refuse(file, at, "is not a regular file");
    if (auto why = WhyNotTrusted(st, TrustedOwner::kRootOrRunningUser, kWho)) return Refuse(file, at, *why);
    return next;
  }
}

Result<void*> LoadModuleSymbol(const std::string& file, const char* symbol) {
  auto fd = OpenTrustedModule(file);
  if (!fd) return Forward(fd);
  // The descriptor's name: the loader reads the checked file, whatever is at its path by now.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd->get());
  // Never unloaded: what the module makes runs its code until the process ends.
  void* module = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::string why = ::dlerror();
    if (why.starts_with(by_fd)) why = file + why.substr(by_fd.size());
    return Failf("{} cannot be loaded: {}", file, why);
  }
  // A module new to the process is known to the loader by that name from now on: the descriptor
  // stays open with it, so no later module is opened under the same name and taken for this one.
  // One loaded before (the same file) keeps the name it had.
  link_map* loaded = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &loaded) != 0 || loaded == nullptr || by_fd == loaded->l_name) (void)fd->release();
  void* address = ::dlsym(module, symbol);
  if (!address) return Failf("{} has no {}", file, symbol);
  return address;
}

}  // namespace korvane
