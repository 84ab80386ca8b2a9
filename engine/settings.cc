// What the engine takes from its environment: read once, through a lookup, as it starts.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "engine/engine.h"
#include "engine/oci/credentials.h"
#include "engine/solver/gc.h"
#include "engine/solver/solver.h"

namespace korvane::engine {
namespace {

// SOURCE_DATE_EPOCH: whole seconds since 1970 (up to the year 9999); unset or empty is none.
Result<std::optional<int64_t>> SourceDateEpoch(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character it cannot use, so "12.5" is caught by the end check.
  // "-5" parses in full and needs the test for the sign; a number too big for int64_t sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || seconds > 253402300799) {
    return Failf("SOURCE_DATE_EPOCH \"{}\" is not a time: it must be whole seconds since 1970-01-01 UTC", text);
  }
  return seconds;
}

// The first variable that is not empty wins. KORVANE_STATE_DIR is used as it stands;
// XDG_DATA_HOME=/data gives /data/korvane, and HOME=/home/u gives /home/u/.local/share/korvane.
std::string DefaultStateDir(const EnvLookup& lookup) {
  if (std::string dir = ValueOr(lookup, "KORVANE_STATE_DIR"); !dir.empty()) return dir;
  if (std::string data = ValueOr(lookup, "XDG_DATA_HOME"); !data.empty()) return data + "/korvane";
  std::string home = ValueOr(lookup, "HOME");
  if (home.empty()) {
    // Without HOME the user database is asked; a user with no entry there ends up under /tmp.
    if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  return (home.empty() ? std::string("/tmp") : home) + "/.local/share/korvane";
}

}  // namespace

// Fails on a bad SOURCE_DATE_EPOCH, remote cache setting or cache volume limit. KORVANE_STATE_MAX
// is stored here as text, unparsed.
Result<Settings> SettingsFrom(const EnvLookup& lookup) {
  Settings settings;
  settings.workdir = ValueOr(lookup, "DAGGER_WORKDIR");
  settings.config_path = ValueOr(lookup, "DAGGER_CONFIG");
  auto epoch = SourceDateEpoch(ValueOr(lookup, "SOURCE_DATE_EPOCH"));
  if (!epoch) return Forward(epoch);
  settings.source_date_epoch = *epoch;
  settings.state_dir = DefaultStateDir(lookup);
  settings.state_max = ValueOr(lookup, "KORVANE_STATE_MAX");
  settings.runtime = ValueOr(lookup, "KORVANE_RUNTIME", "runc");
  // The default stands in only for an unset PATH; one set to an empty string stays empty.
  settings.path = lookup("PATH").value_or(exec::kDefaultPath);
  // The user's SSH agent, when there is one, is forwarded to the commands.
  settings.ssh_auth_sock = ValueOr(lookup, "SSH_AUTH_SOCK");
  struct stat st;
  // A path that is gone or is not a socket counts as having no agent and does not fail the start.
  if (!settings.ssh_auth_sock.empty() && (::stat(settings.ssh_auth_sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))) {
    settings.ssh_auth_sock.clear();
  }
  settings.passed_env = solver::PassedEnvFrom(lookup, [](const std::string& line) { LogLine(line); });
  auto remote_cache = remotecache::SettingsFrom(lookup);
  if (!remote_cache) return Forward(remote_cache);
  settings.remote_cache = std::move(*remote_cache);
  // How big a cache volume's entry may be to be imported, in the form of KORVANE_STATE_MAX.
  if (std::string max = ValueOr(lookup, "KORVANE_CACHE_VOLUME_MAX"); !max.empty()) {
    // Needs state_dir, set above, and must follow the assignment of remote_cache, which would
    // overwrite volume_max.
    auto bytes = solver::ParseStateLimit(max, settings.state_dir, "KORVANE_CACHE_VOLUME_MAX");
    if (!bytes) return Forward(bytes);
    settings.remote_cache.volume_max = *bytes;
  }
  settings.registry = oci::SettingsFrom(lookup);
  settings.buildkit = {.buildkit_host = ValueOr(lookup, "BUILDKIT_HOST"),
                       .docker_host = ValueOr(lookup, "DOCKER_HOST"),
                       .tls = {.ca = ValueOr(lookup, "BUILDKIT_TLS_CA"),
                               .cert = ValueOr(lookup, "BUILDKIT_TLS_CERT"),
                               .key = ValueOr(lookup, "BUILDKIT_TLS_KEY")}};
  return settings;
}

// An explicit option wins. Otherwise the same search as in SettingsFrom is used, so both name the
// same directory for the same environment; with no lookup in the options, the process's own
// environment is read.
std::string ResolveStateDir(const Options& options) {
  if (!options.state_dir.empty()) return options.state_dir;
  return DefaultStateDir(options.environment ? options.environment : ProcessEnvironment());
}

}  // namespace korvane::engine
