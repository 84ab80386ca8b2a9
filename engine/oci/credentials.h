// Registry credentials from the Docker client configuration: auths, credHelpers, credsStore.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/base.h"
#include "base/environment.h"

namespace korvane::oci {

struct Credentials {
  std::string username;
  std::string password;
  std::string identity_token;  // an OAuth refresh token, used instead of the password
  // Where they came from, for messages: "/root/.docker/config.json auths", "docker-credential-pass
  // (credHelpers of /root/.docker/config.json)".
  std::string source;
};

// The configuration directory an environment names: DOCKER_CONFIG, else HOME/.docker.
std::string DockerConfigDir(const EnvLookup& lookup);

// Credentials for a registry host ("docker.io" included) from config_dir/config.json: the host's
// credHelpers entry, else credsStore, else auths (keys with or without a scheme or path). No
// configuration (config_dir empty or without the file) or no entry is no credentials; a broken configuration or helper is an error.
Result<std::optional<Credentials>> LookupCredentials(const std::string& config_dir, const std::string& registry);

// The proxies.default section of config_dir/config.json: its members by name (httpProxy,
// httpsProxy, noProxy, ftpProxy, allProxy), empty ones left out. No configuration or no section is
// none; a configuration that is not JSON, or a section or member of the wrong type, is an error.
Result<std::map<std::string, std::string>> DockerDefaultProxies(const std::string& config_dir);

}  // namespace korvane::oci
