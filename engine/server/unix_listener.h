// A Unix-socket listener: creates the socket file mode 0600 and hands each accepted connection on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/base.h"
#include "base/unique_fd.h"

namespace korvane::server {

class UnixListener {
 public:
  using AcceptFn = std::function<void(UniqueFd fd)>;

  // Binds path (replacing a stale socket file, refusing a live one or any other file) and starts
  // a thread that passes every accepted descriptor to on_accept.
  static Result<std::unique_ptr<UnixListener>> Open(const std::string& path, AcceptFn on_accept);
  // Accepts on fd, a listening Unix stream socket made by another (a service manager), owning the
  // descriptor once it answers a listener; the socket file is the maker's and is never removed.
  static Result<std::unique_ptr<UnixListener>> Adopt(int fd, AcceptFn on_accept);
  // Stops accepting, closes the socket and removes the socket file if it is still this one.
  ~UnixListener();

  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

 private:
  UnixListener(std::string path, UniqueFd fd, dev_t dev, ino_t ino, Pipe wake, AcceptFn on_accept);
  void Run();

  std::string path_;
  UniqueFd fd_;
  dev_t dev_;
  ino_t ino_;
  Pipe wake_;  // written once to stop the accepting thread
  AcceptFn on_accept_;
  std::thread thread_;
};

}  // namespace korvane::server
