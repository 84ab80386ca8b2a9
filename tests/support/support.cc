/*
 * Small self-contained helpers for tests: running child programs, making temporary folders,
 * finding a dead port, and turning text into a form tests can compare or forge. The parts share no
 * mutable state, so calls need no order. The process helpers block until the output they read
 * reaches its end, then reap the child.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace korvane::testsupport {

std::string LibcPath() {
  Dl_info info{};
  // Asks the dynamic linker which loaded object holds getpid; a failed lookup or a path that can't
  // be resolved both give "".
  if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) == 0 || info.dli_fname == nullptr) return "";
  std::error_code ec;
  return std::filesystem::canonical(info.dli_fname, ec).string();
}

std::string ClosedLoopbackAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket never
  // listens, and once closed it no longer reserves the port.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

namespace fs = std::filesystem;

namespace {

// Reads to end of file and takes ownership of fd; a read interrupted by a signal is retried, any
// other error ends the text early.
std::string Drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Without '=', find gives npos and the whole text is the name, so "PATH" and "PATH=/bin" match.
std::string_view NameOf(std::string_view var) { return var.substr(0, var.find('=')); }

}  // namespace

std::string ShellOutput(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is a wait status, not an exit code: on Linux a command exiting with 3 gives 768.
  const int s = p != nullptr ? ::pclose(p) : -1;
  if (status != nullptr) *status = s;
  return out;
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ProgramRun run;
  int out[2], err[2];
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  std::vector<std::string> env_text;
  for (const auto& var : env) {
    if (var.find('=') != std::string::npos) env_text.push_back(var);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    bool overridden = false;
    for (const auto& var : env) overridden |= NameOf(var) == NameOf(*e);
    if (!overridden) env_text.emplace_back(*e);
  }
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs, env_ptrs;
  // The pointers aim into args and env_text, so both must be complete first: a later push_back
  // could move the strings.
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (auto& v : env_text) env_ptrs.push_back(v.data());
  env_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes are drained at once, since a child blocked on one full pipe would never close the
  // other. End of file comes only because the parent has closed its own write ends.
  std::thread drain_out([&] { run.out = Drain(out[0]); });
  run.err = Drain(err[0]);
  drain_out.join();
  if (spawned != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Sub(const std::string& name) const {
  std::string p = Path(name);
  fs::create_directories(p);
  return p;
}

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Left-over bits are padded with zeros on the right: "M" (77) gives 77 >> 2 = 19, 'T', then its
  // last two bits 01 become 16, 'Q'.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string MaskTimestamps(const std::string& text) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool stamp = text.size() - i >= kShape.size();
    for (size_t k = 0; stamp && k < kShape.size(); ++k) {
      const char c = text[i + k];
      stamp = kShape[k] == 'd' ? (c >= '0' && c <= '9') : c == kShape[k];
    }
    if (stamp) {
      out += 'T';
      i += kShape.size();
    }
    // Copying through the newline keeps i at a line start on every pass, so a stamp in mid-line
    // stays.
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.append(text, i, end - i);
    i = end;
  }
  return out;
}

}  // namespace korvane::testsupport
