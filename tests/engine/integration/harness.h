// A real engine core for tests: solver and schema on a fresh (or given) state directory, with the
// progress display captured in a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/api/api.h"
#include "engine/bkworker/bkworker.h"
#include "engine/buildkit/buildkit.h"
#include "engine/progress/progress.h"
#include "engine/solver/solver.h"

namespace korvane::testing {

inline std::string TestRegistry() {
  const char* r = std::getenv("KORVANE_TEST_REGISTRY");
  return r ? r : "";
}

#define KORVANE_NEEDS_REGISTRY()                                                          \
  do {                                                                                    \
    if (::korvane::testing::TestRegistry().empty()) GTEST_SKIP() << "KORVANE_TEST_REGISTRY is not set (scripts/test.sh sets it)"; \
  } while (0)

inline std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return made;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Docker Engine whose BuildKit the tests may use (scripts/test.sh starts one), or "".
inline std::string TestDockerHost() {
  const char* d = std::getenv("KORVANE_TEST_DOCKER_HOST");
  return d ? d : "";
}

#define KORVANE_NEEDS_DOCKER()                                                             \
  do {                                                                                     \
    if (::korvane::testing::TestDockerHost().empty())                                      \
      GTEST_SKIP() << "KORVANE_TEST_DOCKER_HOST is not set (scripts/test.sh starts a Docker Engine)"; \
  } while (0)

// Where an engine's containers run: runc here, or the test Docker Engine's BuildKit.
enum class WorkerKind { kRunc, kBuildKit };

inline std::string WorkerName(const ::testing::TestParamInfo<WorkerKind>& info) {
  return info.param == WorkerKind::kRunc ? "Runc" : "BuildKit";
}

// What an engine shares with others through a registry.
struct SharedCache {
  remotecache::Settings settings;
  std::string docker_config_dir;  // empty: DOCKER_CONFIG, else ~/.docker
};

class Engine {
 public:
  // state_dir and workdir are made fresh when empty; fresh ones are removed at the end. An SSH
  // agent socket, when given, is forwarded to the commands; source_date_epoch is the engine's
  // SOURCE_DATE_EPOCH. With a shared cache its warnings are kept (Warnings()).
  explicit Engine(std::string state_dir = "", std::string workdir = "", std::string ssh_auth_sock = "",
                  std::optional<int64_t> source_date_epoch = std::nullopt,
                  std::optional<SharedCache> shared_cache = std::nullopt, WorkerKind worker = WorkerKind::kRunc) {
    own_state_ = state_dir.empty();
    own_work_ = workdir.empty();
    state_ = own_state_ ? MakeTempDir("korvane-state-") : state_dir;
    work_ = own_work_ ? MakeTempDir("korvane-work-") : workdir;
    progress_path_ = MakeTempDir("korvane-progress-") + "/progress";
    progress_fd_ = ::open(progress_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    writer_ = std::make_unique<progress::Writer>(progress_fd_);
    solver::Settings settings{
        .state_dir = state_, .ssh_auth_sock = ssh_auth_sock, .source_date_epoch = source_date_epoch};
    oci::RegistrySettings registry = oci::SettingsFrom(ProcessEnvironment());
    if (shared_cache && !shared_cache->docker_config_dir.empty()) registry.docker_config_dir = shared_cache->docker_config_dir;
    settings.docker_config_dir = registry.docker_config_dir;
    Result<solver::Parts> parts = Fail("no worker");
    if (worker == WorkerKind::kBuildKit) {
      auto address = buildkit::ParseAddress("docker://", TestDockerHost());
      auto client = address ? buildkit::Client::Connect(*address, {}) : Forward(address);
      if (!client) {
        error_ = client.error().message;
        return;
      }
      parts = solver::WorkerParts(settings, registry, bkworker::New(std::move(*client)));
    } else {
      parts = solver::LocalParts(settings, registry);
    }
    if (!parts) {
      error_ = parts.error().message;
      return;
    }
    if (shared_cache) {
      parts->remote_cache = std::make_unique<remotecache::Cache>(
          shared_cache->settings, parts->registry_client, parts->blobs, [this](const std::string& line) {
            std::lock_guard lock(warnings_mu_);
            warnings_.push_back(line);
          });
    }
    auto solver = solver::Solver::Create(settings, std::move(*parts), *writer_);
    if (!solver) {
      error_ = solver.error().message;
      return;
    }
    solver_ = std::move(*solver);
    auto schema = api::BuildSchema(*solver_);
    if (!schema) {
      error_ = schema.error().message;
      return;
    }
    schema_ = std::make_unique<graphql::Schema>(std::move(*schema));
  }
  ~Engine() {
    schema_.reset();
    solver_.reset();
    writer_.reset();
    ::close(progress_fd_);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(progress_path_).parent_path(), ec);
    if (own_state_) std::filesystem::remove_all(state_, ec);
    if (own_work_) std::filesystem::remove_all(work_, ec);
  }

  bool ok() const { return schema_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& state_dir() const { return state_; }
  const std::string& workdir() const { return work_; }

  // The whole response of a query, as one request of the engine (with passed_env as the request's
  // own environment, when set).
  nlohmann::ordered_json Query(const std::string& query) const {
    solver::Request own({.passed_env = passed_env});
    solver::Request* request = open_request != nullptr ? open_request : &own;
    return graphql::Execute(*schema_, graphql::Request{.query = query,
                                                       .context = api::RequestContext{solver::HostFolder{.name = work_}, request}});
  }
  // The first error's message, or "" when the query succeeded.
  std::string ErrorOf(const nlohmann::ordered_json& response) const {
    if (!response.contains("errors") || response["errors"].empty()) return "";
    return response["errors"][0]["message"].get<std::string>();
  }
  // The shared cache's warnings so far.
  std::vector<std::string> Warnings() const {
    std::lock_guard lock(warnings_mu_);
    return warnings_;
  }
  // What the commands of the next requests get from their environment, instead of the settings'.
  std::optional<solver::PassedEnv> passed_env;
  // The request the next queries are part of (what they use stays held while it lives); null: each
  // query is a request of its own.
  solver::Request* open_request = nullptr;
  // Everything the progress display has shown so far.
  std::string Progress() const {
    writer_->Flush();
    return ReadAll(progress_path_);
  }

 private:
  bool own_state_ = false, own_work_ = false;
  std::string state_, work_, progress_path_, error_;
  int progress_fd_ = -1;
  std::unique_ptr<progress::Writer> writer_;
  std::unique_ptr<solver::Solver> solver_;
  std::unique_ptr<graphql::Schema> schema_;
  mutable std::mutex warnings_mu_;
  std::vector<std::string> warnings_;
};

// A GraphQL string literal.
inline std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace korvane::testing
