// What both workers share of the seam: an image's defaults, the passed environment's forms.
#include <cctype>

#include <nlohmann/json.hpp>

#include "engine/worker/worker.h"

namespace korvane::solver {
namespace {

// The string members of an image configuration's list, which may be missing or mistyped.
std::vector<std::string> StringList(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for the negative values that a
  // plain char above 127 can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ImageDefaults DefaultsOf(const oci::Image& image) {
  // Static because config below is a reference and needs an object that outlives the expression.
  // An image without a usable "config" object reads as this empty one and gets the plain defaults.
  static const nlohmann::json kNone = nlohmann::json::object();
  auto config_it = image.config.is_object() ? image.config.find("config") : image.config.end();
  const nlohmann::json& config = config_it != image.config.end() && config_it->is_object() ? *config_it : kNone;
  // A missing member comes back as a JSON null, so the type checks below treat missing and
  // mistyped alike.
  auto member = [&](const char* name) -> nlohmann::json {
    auto it = config.find(name);
    return it == config.end() ? nlohmann::json() : *it;
  };
  ImageDefaults out;
  out.env = StringList(member("Env"));
  out.entrypoint = StringList(member("Entrypoint"));
  out.cmd = StringList(member("Cmd"));
  nlohmann::json wd = member("WorkingDir");
  std::string workdir = wd.is_string() ? wd.get<std::string>() : "";
  out.workdir = workdir.empty() ? "/" : JoinPath("/", workdir);
  nlohmann::json user = member("User");
  out.user = user.is_string() ? user.get<std::string>() : "";
  return out;
}

// Names are compared in lower case, so "http_proxy=x" in env drops HTTP_PROXY from the copy. An
// entry with an empty value, "HTTP_PROXY=", counts as set too, and one without '=' is taken whole
// as a name.
PassedEnv PassedEnv::NotSetIn(const std::vector<std::string>& env) const {
  PassedEnv out = *this;
  for (const std::string& entry : env) {
    const std::string name = Lower(entry.substr(0, entry.find('=')));
    std::erase_if(out.proxies, [&](const auto& setting) { return Lower(setting.first) == name; });
    std::erase_if(out.go, [&](const auto& variable) { return Lower(variable.first) == name; });
  }
  return out;
}

// The maps are sorted by name, so equal settings give the same list in the same order.
std::vector<std::string> PassedEnv::Variables() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : proxies) {
    out.push_back(name + "=" + value);
    out.push_back(Lower(name) + "=" + value);
  }
  for (const auto& [name, value] : go) out.push_back(name + "=" + value);
  return out;
}

// The '=' belongs to the prefix: setting PATH replaces "PATH=/bin" but leaves "PATH_INFO=x".
// Unlike in NotSetIn, case counts here. The new setting goes to the end of the list.
void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  env.push_back(prefix + value);
}

Result<std::string> MountTarget(const WithMountedDirectory& op, const std::string& workdir) {
  std::string path = JoinPath(workdir, op.path);
  // Checked after joining, since where op.path leads depends on workdir.
  if (path == "/") return Failf("withMountedDirectory: cannot mount a directory over the container's root (path \"{}\")", op.path);
  return path;
}

Result<std::string> MountTarget(const WithMountedCache& op, const std::string& workdir) {
  std::string path = JoinPath(workdir, op.path);
  if (path == "/") return Failf("withMountedCache: cannot mount a cache volume over the container's root (path \"{}\")", op.path);
  return path;
}

std::string MountTarget(const WithMountedFile& op, const std::string& workdir) { return JoinPath(workdir, op.path); }

// The entrypoint {"sh", "-c"} with the args {"ls"} gives the argv {"sh", "-c", "ls"}. Either part
// may be empty, but not both.
Result<ExecMeaning> MeanExec(const std::vector<std::string>& env, const std::vector<std::string>& entrypoint,
                             const std::vector<std::string>& args, const std::string& cwd, const std::string& user,
                             const PassedEnv& passed, bool agent) {
  // passed keeps only what env does not set, so the two never disagree on a variable. command
  // waits until argv is complete, as its text is made from the whole of it.
  ExecMeaning out{.argv = entrypoint, .env = env, .passed = passed.NotSetIn(env), .cwd = cwd, .user = user, .agent = agent};
  out.argv.insert(out.argv.end(), args.begin(), args.end());
  if (out.argv.empty()) return Fail("exec: no command given and the image has no entrypoint");
  out.command = CommandText(out.argv);
  return out;
}

}  // namespace korvane::solver
