/*
 * Runs the cache subcommand, which deletes old entries from a cache repository kept in a registry.
 * RunCache picks the subcommand and passes the remaining arguments to RunPrune, which checks both
 * values before it creates a scratch folder or a registry client. remotecache::Prune then does the
 * deleting, and its report becomes the text on standard output. The exit status is 2 for a
 * malformed command line, 1 when a value does not parse or the work fails, and 0 otherwise.
 */
#include "tools/korvane-engine/cache.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/remove_tree.h"
#include "engine/oci/oci.h"
#include "engine/remotecache/remotecache.h"

namespace korvane::tool {

namespace {

constexpr std::string_view kUsage =
    "Usage: korvane-engine cache prune --repo REPOSITORY --older-than DURATION\n"
    "\n"
    "Removes the step results and cache volumes in a shared cache repository (host:port/path, as\n"
    "KORVANE_CACHE_TO names it) that were stored longer ago than DURATION (such as 7d, 12h, 1h30m,\n"
    "0s), and says how many and how big. Tags that are neither are left alone, and so is an entry whose\n"
    "manifest another tag also names (deleting it would take that tag too). The registry frees the\n"
    "blobs at its next garbage collection; it must allow deletes. Credentials, plain-HTTP and\n"
    "skip-verify hosts are those of every other registry access (Docker config, KORVANE_*).\n"
    "\n"
    "Flags:\n"
    "  --repo REPOSITORY      the cache repository\n"
    "  --older-than DURATION  the age of the entries to remove\n"
    "  -h, --help             show this help\n";

int Usage(const std::string& problem) {
  WriteAll(2, "korvane-engine cache: " + problem + "\n" + std::string(kUsage));
  return 2;
}

int Fail(const std::string& message) {
  WriteAll(2, "korvane-engine cache prune: " + message + "\n");
  return 1;
}

// The unit is chosen before rounding: 1023 gives "1023 B", 1536 gives "1.5 KiB", and 1048575, one
// byte short of a MiB, gives "1024.0 KiB".
std::string Bytes(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GiB", double(n) / double(int64_t{1} << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MiB", double(n) / double(1 << 20));
  if (n >= 1024) return fmt::format("{:.1f} KiB", double(n) / 1024.0);
  return fmt::format("{} B", n);
}

// argv[0] is "prune", so reading starts at 1. A flag's value must be the next argument, whatever
// it looks like; "--repo=X" is answered as an unknown flag. When a flag is repeated, the last
// value wins.
int RunPrune(int argc, char** argv) {
  std::string repo, older;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      WriteAll(1, kUsage);
      return 0;
    }
    std::string* target = arg == "--repo" ? &repo : arg == "--older-than" ? &older : nullptr;
    if (target == nullptr) {
      return Usage((arg.starts_with("-") ? "unknown flag: " : "unexpected argument: ") + std::string(arg));
    }
    if (i + 1 >= argc) return Usage("flag needs an argument: " + std::string(arg));
    *target = argv[++i];
  }
  if (repo.empty()) return Usage("--repo is required");
  if (older.empty()) return Usage("--older-than is required");
  auto repository = remotecache::ParseRepository(repo);
  if (!repository) return Fail(repository.error().message);
  auto age = remotecache::ParseDuration(older);
  if (!age) return Fail(age.error().message);

  // The client keeps what it reads in a content store of its own, removed at the end.
  std::error_code ec;
  // mkdtemp overwrites the six X in place, so the string must be writable and names the real
  // folder afterwards; the store and the cleanup both rely on that.
  std::string scratch = (std::filesystem::temp_directory_path(ec) / "korvane-cache-prune-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return Fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
  oci::ContentStore store(scratch);
  oci::RegistryClient client(oci::SettingsFrom(ProcessEnvironment()), store);
  auto report = remotecache::Prune(client, *repository, *age, std::chrono::system_clock::now());
  (void)RemoveTreeNoFollow(scratch);
  // Looked at only after the scratch folder is removed, so that a failed prune does not skip the
  // cleanup.
  if (!report) return Fail(report.error().message);
  std::string text = fmt::format("removed {} {} ({}) from {}; kept {}\n", report->removed,
                                 report->removed == 1 ? "entry" : "entries", Bytes(report->removed_bytes), repo,
                                 report->kept);
  // These entries were old enough to go but share a manifest with another tag, so each is listed
  // with the tags that held it back.
  for (const auto& kept : report->shared) {
    std::string others;
    for (const auto& tag : kept.other_tags) others += (others.empty() ? "" : ", ") + tag;
    text += fmt::format("kept expired entry {}: its manifest is also tagged {}, which deleting it would remove\n",
                        kept.tag, others);
  }
  if (report->foreign > 0) text += fmt::format("left alone {} tags that are not step results\n", report->foreign);
  WriteAll(1, text);
  return 0;
}

}  // namespace

int RunCache(int argc, char** argv) {
  if (argc < 2) return Usage("a subcommand is required: prune");
  std::string_view sub = argv[1];
  if (sub == "-h" || sub == "--help") {
    WriteAll(1, kUsage);
    return 0;
  }
  if (sub != "prune") return Usage("unknown subcommand: " + std::string(sub));
  // Shifted by one so that RunPrune finds its own name in argv[0].
  return RunPrune(argc - 1, argv + 1);
}

}  // namespace korvane::tool
