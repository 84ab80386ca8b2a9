// What commands get from the engine's (or a daemon client's) environment outside their cache key.
#include <cctype>
#include <iterator>

#include "engine/oci/credentials.h"
#include "engine/solver/solver.h"

namespace korvane::solver {
namespace {

// Each proxy setting's member of the Docker client configuration's proxies.default.
struct ProxySetting {
  const char* name;
  const char* config_key;
};
constexpr ProxySetting kProxyKeys[] = {{"HTTP_PROXY", "httpProxy"}, {"HTTPS_PROXY", "httpsProxy"},
                                       {"FTP_PROXY", "ftpProxy"},   {"NO_PROXY", "noProxy"},
                                       {"ALL_PROXY", "allProxy"}};
// Only the two lengths are compared, so a proxy added to one table and not the other fails to
// compile; a differing name does not.
static_assert(std::size(kProxyKeys) == std::size(kPassedProxies));

// The cast to unsigned char matters: tolower is undefined for a negative char, which a byte above
// 127 can be.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A variable set to nothing counts as unset, so the caller goes on to its next source.
std::optional<std::string> Value(const EnvLookup& lookup, const std::string& name) {
  std::optional<std::string> value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// The uppercase spelling wins over the lowercase one, and both win over the Docker configuration.
// Whatever the source, the result is stored under the uppercase name: with only http_proxy set,
// out.proxies gets HTTP_PROXY.
PassedEnv PassedEnvFrom(const EnvLookup& lookup, const std::function<void(const std::string& line)>& warn) {
  PassedEnv out;
  bool missing = false;
  for (const ProxySetting& setting : kProxyKeys) {
    std::optional<std::string> value = Value(lookup, setting.name);
    if (!value) value = Value(lookup, Lower(setting.name));
    if (value) {
      out.proxies[setting.name] = *value;
    } else {
      missing = true;
    }
  }
  // With all proxies found in the environment the file is not read, so a damaged one gives no
  // warning.
  if (missing) {
    std::optional<std::string> dir = Value(lookup, "DOCKER_CONFIG");
    if (!dir) {
      if (std::optional<std::string> home = Value(lookup, "HOME")) dir = *home + "/.docker";
    }
    if (dir) {
      auto configured = oci::DockerDefaultProxies(*dir);
      if (!configured) {
        warn("warning: " + configured.error().message + "; the commands get no proxy settings from it");
      } else {
        for (const ProxySetting& setting : kProxyKeys) {
          auto it = configured->find(setting.config_key);
          // emplace leaves an existing entry alone, so a value from the environment is kept.
          if (it != configured->end()) out.proxies.emplace(setting.name, it->second);
        }
      }
    }
  }
  for (const char* name : kPassedGoVariables) {
    if (std::optional<std::string> value = Value(lookup, name)) out.go[name] = *value;
  }
  return out;
}

}  // namespace korvane::solver
