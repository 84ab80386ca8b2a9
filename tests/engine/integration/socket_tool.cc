// A static tool that containers of any image can run for the tests: "bind PATH" leaves a Unix
// socket at PATH; "talk PATH TEXT" sends TEXT to the socket at PATH and prints what comes back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool Address(const char* path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr->sun_path) return false;
  std::strcpy(addr->sun_path, path);
  return true;
}

int Fail(const char* what) {
  std::fprintf(stderr, "socket_tool: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: socket_tool bind PATH | talk PATH TEXT\n");
    return 2;
  }
  sockaddr_un addr;
  if (!Address(argv[2], &addr)) return Fail("path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Fail("socket");
  if (std::strcmp(argv[1], "bind") == 0) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail("bind");
    return 0;
  }
  if (std::strcmp(argv[1], "talk") != 0 || argc < 4) return Fail("unknown command");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail("connect");
  const char* text = argv[3];
  for (size_t sent = 0, n = std::strlen(text); sent < n;) {
    ssize_t w = ::write(fd, text + sent, n - sent);
    if (w <= 0) return Fail("write");
    sent += size_t(w);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) {
    if (::write(1, buf, size_t(r)) != r) return Fail("write to standard output");
  }
  if (r < 0) return Fail("read");
  return 0;
}
