// A root korvane-engine daemon on a fresh state directory, and client processes that connect to
// it and stay, so that a test can speak for them on their connections.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/server/raw_http.h"
#include "tests/support/support.h"

extern char** environ;

namespace korvane::testing {

using korvane::testsupport::TempDir;

// The second user the clients run as: no account is needed, only the ids.
constexpr uid_t kUser = 64123;
constexpr gid_t kGroup = 64123;

// The daemon as root on a fresh state directory, started in the folder `started`; extra is added
// to its environment. Its output goes to a log file.
class Daemon {
 public:
  Daemon(const TempDir& dir, const std::vector<std::string>& extra) : socket_(dir / "engine.sock"), log_(dir / "daemon.log") {
    std::vector<std::string> env_text = extra;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var(*e);
      if (!var.starts_with("DAGGER_") && !var.starts_with("KORVANE_STATE_")) env_text.emplace_back(var);
    }
    std::vector<std::string> argv_text = {KORVANE_ENGINE_BIN, "--socket", socket_, "--state", dir / "state"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.Sub("started").c_str());
    if (posix_spawn(&pid_, KORVANE_ENGINE_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(log);
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the socket answers, then lets every user connect to it (as a shared daemon is set up).
  bool WaitReady() {
    for (int i = 0; i < 2400 && pid_ > 0; ++i) {
      int fd = RawHttp::DialUnix(socket_);
      if (fd >= 0) {
        close(fd);
        return chmod(socket_.c_str(), 0666) == 0;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_, log_;
  pid_t pid_ = -1;
};

// A client process that connected from folder dir (as kUser when as_user) and stays alive, so the
// test can speak for it on its connection.
class Client {
 public:
  Client(const std::string& socket, const std::string& dir, bool as_user) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ready[2];
    if (fd < 0 || pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The client goes with the test: a test that dies must not leave its connection open.
      (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
      bool ok = !as_user || (setgroups(0, nullptr) == 0 && setgid(kGroup) == 0 && setuid(kUser) == 0);
      ok = ok && chdir(dir.c_str()) == 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      char byte = ok ? 1 : 0;
      if (write(ready[1], &byte, 1) != 1 || !ok) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    if (pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 1) {
      http_.emplace(fd);
      fd_ = fd;
    }
    else close(fd);
    close(ready[0]);
  }
  ~Client() { Leave(); }
  // Hangs up on the daemon as a client that goes away does, at once for every reader of the
  // connection.
  void HangUp() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Closes the connection and ends the process.
  void Leave() {
    http_.reset();
    fd_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool connected() const { return http_.has_value(); }
  std::string Ask(const std::string& body) {
    if (!http_ || !http_->Send(RawHttp::Post(body))) return "";
    auto response = http_->Read();
    return response ? response->body : "";
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;  // the connection, owned by http_
  std::optional<RawHttp> http_;
};

}  // namespace korvane::testing
