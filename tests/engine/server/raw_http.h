// A small blocking HTTP/1.1 client over one stream socket, for tests that need exact control of
// what goes on the wire (pipelining, chunked bodies, 100-continue, half-sent requests).
#pragma once

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::testing {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class RawHttp {
 public:
  explicit RawHttp(int fd) : fd_(fd) {}
  ~RawHttp() {
    if (fd_ >= 0) close(fd_);
  }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  // Connects to a Unix socket; -1 inside on failure (Send then fails).
  static int DialUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static std::string Post(std::string_view body, std::string_view path = "/query") {
    return std::string("POST ") + std::string(path) +
           " HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response (an interim "100 Continue" counts as one); nullopt on EOF or garbage.
  // The response to a HEAD request has no body whatever its Content-Length says.
  std::optional<HttpResponse> Read(bool head = false) {
    HttpResponse response;
    std::string line;
    if (!ReadLine(&line) || line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 12) return std::nullopt;
    response.status = std::stoi(line.substr(9, 3));
    for (;;) {
      if (!ReadLine(&line)) return std::nullopt;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t start = line.find_first_not_of(' ', colon + 1);
      response.headers[name] = start == std::string::npos ? "" : line.substr(start);
    }
    if (response.status == 100 || head) return response;
    auto length = response.headers.find("content-length");
    if (length == response.headers.end()) return std::nullopt;
    size_t size = std::stoul(length->second);
    while (buffer_.size() < size) {
      if (!Fill()) return std::nullopt;
    }
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return response;
  }

  // True when the peer has closed the connection (after any buffered bytes).
  bool AtEof() { return buffer_.empty() && !Fill(); }

  // True when the peer closes (or resets) the connection within seconds; what it sends first is
  // read and dropped.
  bool ClosedWithin(int seconds) {
    timeval limit{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    buffer_.clear();
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno == ECONNRESET;
    }
  }

 private:
  bool Fill() {
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }

  int fd_;
  std::string buffer_;
};

}  // namespace korvane::testing
