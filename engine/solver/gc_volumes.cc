// Cache volumes as entries of the bounded state: their last use, and their sizes as the collector
// last measured them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "engine/solver/entries.h"
#include "engine/solver/gc.h"

namespace korvane::solver {

namespace entries {

std::string VolumesUsedMarker(const std::string& root) { return root + "/gc/volumes-used"; }

namespace {

std::string VolumeSizesFile(const std::string& root) { return root + "/gc/volume-sizes"; }

}  // namespace

int64_t FileClockAfter(const std::string& root, int64_t after_ns) {
  UniqueFd fd(::open((root + "/gc/clock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return 0;
  int64_t now = 0;
  for (int tick = 0; tick < 20; tick++) {
    struct stat st;
    if (::futimens(fd.get(), nullptr) != 0 || ::fstat(fd.get(), &st) != 0) break;
    now = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (now > after_ns) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return now;
}

std::map<std::string, VolumeSize> ReadVolumeSizes(const std::string& root, std::string* text) {
  *text = ReadFile(VolumeSizesFile(root)).value_or("");
  std::map<std::string, VolumeSize> sizes;
  std::istringstream in(*text);
  std::string name;
  VolumeSize size;
  while (in >> name >> size.bytes >> size.valid_from_ns) sizes[name] = size;
  return sizes;
}

void SaveVolumeSizes(const std::string& root, const std::map<std::string, VolumeSize>& sizes, const std::string& old_text) {
  std::string text;
  for (const auto& [name, size] : sizes) text += fmt::format("{} {} {}\n", name, size.bytes, size.valid_from_ns);
  if (text == old_text) return;
  // A lost or torn file only costs a measurement, so it is renamed into place without a sync.
  const std::string path = VolumeSizesFile(root), temp = fmt::format("{}.{}.tmp", path, ::getpid());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return;
  bool ok = WriteAll(fd.get(), text);
  fd.Reset();
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace entries

void VolumeUsed(const Store& store, const std::string& dir) {
  auto entry = entries::EntryOf(store.root(), dir);
  if (!entry || entry->folder != "cache") return;
  // The lock file is there: the caller holds the volume. Its time is the volume's last use.
  (void)::utimensat(AT_FDCWD, entries::LockFileOf(store.root(), *entry).c_str(), nullptr, 0);
  UniqueFd fd(::open(entries::VolumesUsedMarker(store.root()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.valid()) (void)::futimens(fd.get(), nullptr);
}

}  // namespace korvane::solver
