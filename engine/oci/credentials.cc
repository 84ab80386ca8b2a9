/*
 * Finds the credentials for a registry in Docker's config.json, and reads the default proxy
 * settings from the same file. LookupCredentials asks the host's own credHelpers program first,
 * then the general credsStore, then the auths entries in the file itself. Helpers run as child
 * processes that take the server on standard input and answer JSON on standard output. Throughout,
 * an empty optional means that no credentials were found, while an error means that a source was
 * there but could not be used.
 */
#include "engine/oci/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/unique_fd.h"

extern char** environ;

namespace korvane::oci {

namespace {

const char* const kDockerHubServer = "https://index.docker.io/v1/";
constexpr int kHelperTimeoutSeconds = 30;

bool IsDockerHub(const std::string& host) {
  return host == "docker.io" || host == "index.docker.io" || host == "registry-1.docker.io";
}

// A config key to the host it names: scheme and path dropped, Docker Hub's aliases folded.
std::string HostOfKey(std::string key) {
  if (size_t scheme = key.find("://"); scheme != std::string::npos) key = key.substr(scheme + 3);
  if (size_t slash = key.find('/'); slash != std::string::npos) key = key.substr(0, slash);
  return IsDockerHub(key) ? std::string("docker.io") : key;
}

// The name becomes part of a program name. A slash in it would make posix_spawnp take it as a path
// instead of searching PATH.
bool ValidHelperName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Runs docker-credential-<name> get with the server URL on its standard input.
Result<std::optional<Credentials>> RunHelper(const std::string& name, const std::string& registry) {
  std::string program = "docker-credential-" + name;
  if (!ValidHelperName(name)) return Failf("credential helper name \"{}\" is not valid", name);
  // Close-on-exec keeps the original pipe ends out of the helper, which gets only the copies made
  // by dup2 below. If it inherited the write end of its own input, it would never see that input
  // end.
  auto in = OpenPipe(O_CLOEXEC);
  if (!in) return Failf("credential helper {}: pipe: {}", program, strerror(errno));
  auto out = OpenPipe(O_CLOEXEC);
  if (!out) return Failf("credential helper {}: pipe: {}", program, strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string verb = "get";
  char* argv[] = {program.data(), verb.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the helper's ends. While it held the output's write end, the read loop
  // below would never reach end of file.
  in->read.Reset();
  out->write.Reset();
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    return Failf("credential helper {} for {}: {}", program, registry, strerror(rc));
  }
  // Docker Hub logins are stored under this URL, not under the host name.
  std::string server = IsDockerHub(registry) ? std::string(kDockerHubServer) : registry;
  {
    // A helper that exits without reading must not end this process with SIGPIPE.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    (void)WriteAll(in->write.get(), server);  // a helper that does not read is judged by its reply
    // A failed write leaves SIGPIPE pending on this thread. It is consumed here with a zero
    // timeout, because restoring the old mask first would deliver it.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  // Ends the helper's input, for helpers that read up to end of file before they answer.
  in->write.Reset();
  std::string output;
  char buffer[4096];
  bool timed_out = false;
  // One deadline covers the whole answer, not each read: if output has trickled in for 12 s, the
  // next poll waits at most 18000 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHelperTimeoutSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{out->read.get(), POLLIN, 0};
    // With no time left poll is skipped and 0 stands in for its result, which takes the timeout
    // branch.
    int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out->read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    // Stops collecting once the output passes 1 MiB, so a runaway helper cannot fill memory.
    if (output.size() > (1 << 20)) break;
  }
  // Closed before the wait: a helper still writing then fails on the broken pipe instead of
  // blocking on a full one while waitpid waits for it.
  out->read.Reset();
  int status = 0;
  // Reaps the child after a timeout kill as well, so no zombie stays behind.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return Failf("credential helper {} for {} did not answer within {} s", program, registry, kHelperTimeoutSeconds);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Helpers report a missing entry as a failure with this text on standard output. That counts
    // as no credentials; other failures are errors, with -1 shown for a helper ended by a signal.
    if (output.find("credentials not found") != std::string::npos) return std::optional<Credentials>();
    return Failf("credential helper {} for {} failed (exit status {})", program, registry,
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  auto doc = nlohmann::json::parse(output, nullptr, false);
  // A missing member reads as an empty string, a member of another type as nullopt. So
  // {"Username":"bob"} ends as no credentials through the empty secret, while {"Secret":5} is an
  // error.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> user = doc.is_object() ? text("Username") : std::nullopt;
  std::optional<std::string> secret = doc.is_object() ? text("Secret") : std::nullopt;
  if (!user || !secret) {
    return Failf("credential helper {} for {} answered something that is not JSON", program, registry);
  }
  Credentials creds;
  // By Docker's convention this user name marks the secret as an identity token rather than a
  // password.
  if (*user == "<token>") {
    creds.identity_token = *secret;
  } else {
    creds.username = *user;
    creds.password = *secret;
  }
  if (secret->empty()) return std::optional<Credentials>();
  return std::optional<Credentials>(creds);
}

}  // namespace

std::string DockerConfigDir(const EnvLookup& lookup) {
  // DOCKER_CONFIG wins when set and not empty. Without HOME the result is "/.docker".
  if (std::string dir = ValueOr(lookup, "DOCKER_CONFIG"); !dir.empty()) return dir;
  return lookup("HOME").value_or("") + "/.docker";
}

Result<std::optional<Credentials>> LookupCredentials(const std::string& config_dir, const std::string& registry) {
  if (config_dir.empty()) return std::optional<Credentials>();
  std::string path = config_dir + "/config.json";
  auto text = ReadFile(path);
  // A file that cannot be read counts as no credentials, but one that is read and malformed is an
  // error.
  if (!text) return std::optional<Credentials>();
  nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded()) return Failf("docker configuration {} is not valid JSON", path);
  if (!config.is_object()) return Failf("docker configuration {} is not a JSON object", path);
  std::string host = IsDockerHub(registry) ? std::string("docker.io") : registry;

  auto find_entry = [&](const char* section) -> const nlohmann::json* {
    auto it = config.find(section);
    if (it == config.end() || !it->is_object()) return nullptr;
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      if (HostOfKey(entry.key()) == host) return &entry.value();
    }
    return nullptr;
  };

  auto from_helper = [&](const std::string& name, const char* section) {
    auto found = RunHelper(name, registry);
    if (found && found->has_value()) (*found)->source = fmt::format("docker-credential-{} ({} of {})", name, section, path);
    return found;
  };
  if (const nlohmann::json* helper = find_entry("credHelpers"); helper != nullptr && helper->is_string()) {
    // The answer is final: even when this helper finds nothing, credsStore and auths are not
    // tried.
    return from_helper(helper->get<std::string>(), "credHelpers");
  }
  if (auto store = config.find("credsStore"); store != config.end() && store->is_string() &&
                                              !store->get<std::string>().empty()) {
    auto found = from_helper(store->get<std::string>(), "credsStore");
    // Unlike credHelpers, a store that finds nothing falls through to auths. An error still ends
    // the lookup.
    if (!found || found->has_value()) return found;
  }
  const nlohmann::json* auth = find_entry("auths");
  if (auth == nullptr || !auth->is_object()) return std::optional<Credentials>();
  Credentials creds;
  if (auto token = auth->find("identitytoken"); token != auth->end() && token->is_string()) {
    creds.identity_token = token->get<std::string>();
  }
  // A non-empty auth string takes precedence; the separate username and password members are read
  // only without one. An identity token read above is kept either way.
  if (auto encoded = auth->find("auth"); encoded != auth->end() && encoded->is_string() &&
                                         !encoded->get<std::string>().empty()) {
    auto decoded = Base64Decode(encoded->get<std::string>());
    // Splits at the first colon, so a password may contain more: "bob:a:b" gives user "bob" and
    // password "a:b". Failed decoding gives npos too and shares the error below.
    size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) {
      return Failf("docker configuration {}: the auth entry for {} is not base64 of user:password", path, registry);
    }
    creds.username = decoded->substr(0, colon);
    creds.password = decoded->substr(colon + 1);
  } else if (auto user = auth->find("username"); user != auth->end() && user->is_string()) {
    creds.username = user->get<std::string>();
    if (auto password = auth->find("password"); password != auth->end()) {
      if (!password->is_string()) {
        return Failf("docker configuration {}: the password for {} is not a string", path, registry);
      }
      creds.password = password->get<std::string>();
    }
  }
  // An empty auths entry, as Docker leaves when a store holds the secret, counts as none. So does
  // a password without a user name.
  if (creds.username.empty() && creds.identity_token.empty()) return std::optional<Credentials>();
  creds.source = path + " auths";
  return std::optional<Credentials>(creds);
}

// A missing file, or a missing or null section, gives an empty map. A section or member of the
// wrong type is an error, so a malformed proxy setting is not silently ignored.
Result<std::map<std::string, std::string>> DockerDefaultProxies(const std::string& config_dir) {
  const std::string path = config_dir + "/config.json";
  std::map<std::string, std::string> out;
  auto text = ReadFile(path);
  if (!text) return out;
  nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded()) return Failf("docker configuration {} is not valid JSON", path);
  if (!config.is_object()) return Failf("docker configuration {} is not a JSON object", path);
  auto proxies = config.find("proxies");
  if (proxies == config.end() || proxies->is_null()) return out;
  if (!proxies->is_object()) return Failf("docker configuration {}: \"proxies\" is not an object", path);
  auto section = proxies->find("default");
  if (section == proxies->end() || section->is_null()) return out;
  if (!section->is_object()) return Failf("docker configuration {}: \"proxies.default\" is not an object", path);
  for (auto member = section->begin(); member != section->end(); ++member) {
    if (!member->is_string()) {
      return Failf("docker configuration {}: \"proxies.default.{}\" is not a string", path, member.key());
    }
    // Empty values are left out, so the caller sees them as not set.
    if (std::string value = member->get<std::string>(); !value.empty()) out[member.key()] = value;
  }
  return out;
}

}  // namespace korvane::oci
