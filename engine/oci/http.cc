#include "engine/oci/http.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvane::oci {

namespace {

// curl_global_init is process-wide, so however many clients are built it runs a single time.
std::once_flag curl_init_once;

struct Transfer {
  const HttpRequest* request;
  HttpReply* reply;
  CURL* curl;
  bool too_large = false;
  bool aborted = false;
  // Upload source.
  FILE* file = nullptr;
  size_t body_offset = 0;
  int64_t sent = 0;
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) start++;
  return s.substr(start);
}

// curl hands over one complete header line per call, line ending included. Names are lower-cased
// for lookup, so a Content-Type line is kept under content-type with its value trimmed; a repeated
// name keeps its last value. Returning less than the given size would end the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->reply->headers.clear();  // a new reply (after a redirect or 100-continue)
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t->reply->headers[name] = Trim(line.substr(colon + 1));
  return size * count;
}

// The status is asked at each piece because only a 2xx body goes to on_body; an error reply is
// collected, so its text can be reported. Returning 0 for a non-empty piece makes curl fail with a
// write error, and the flag set beforehand tells Perform which reason to give.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300 && t->request->on_body) {
    if (!t->request->on_body(data, n)) {
      t->aborted = true;
      return 0;
    }
    return n;
  }
  // A body of exactly max_body still fits: with a limit of 10 and 6 bytes held, 4 more are taken
  // and 5 more fail.
  if (t->reply->body.size() + n > t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  t->reply->body.append(data, n);
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t room = size * count;
  size_t n = 0;
  if (t->file != nullptr) {
    n = fread(buffer, 1, room, t->file);
    if (n == 0 && ferror(t->file)) return CURL_READFUNC_ABORT;
  } else {
    const std::string& body = t->request->body;
    n = std::min(room, body.size() - t->body_offset);
    memcpy(buffer, body.data() + t->body_offset, n);
    t->body_offset += n;
  }
  t->sent += static_cast<int64_t>(n);
  if (n > 0 && t->request->on_sent) t->request->on_sent(t->sent);
  return n;
}

// The sockets of a handle's connections, kept so that a cancelled transfer can reset them.
struct Sockets {
  std::vector<curl_socket_t> open;
};

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Sockets*>(user)->open.push_back(fd);
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  std::erase(static_cast<Sockets*>(user)->open, fd);
  return close(fd);  // raw: the socket is libcurl's, and this is the close it asks for
}

// A transfer handle with the multi handle it runs in: the multi keeps the connection between
// exchanges and lets a transfer be watched (for cancellation) while it runs.
struct Handle {
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  Sockets* sockets = nullptr;  // outlives every connection of the multi
  explicit operator bool() const { return curl != nullptr; }
};

void Cleanup(Handle handle) {
  if (handle.curl != nullptr) curl_easy_cleanup(handle.curl);
  if (handle.multi != nullptr) curl_multi_cleanup(handle.multi);
  delete handle.sockets;
}

Handle NewHandle() {
  Handle handle{curl_multi_init(), curl_easy_init(), new Sockets};
  if (handle.multi == nullptr || handle.curl == nullptr) {
    Cleanup(handle);
    return {};
  }
  // A handle keeps few connections.
  curl_multi_setopt(handle.multi, CURLMOPT_MAXCONNECTS, 2L);
  return handle;
}

// Runs the transfer set up on handle to its end, looking at cancel between steps (at least every
// kCancelPoll); a cancelled transfer is stopped where it is and *cancelled set.
CURLcode Run(const Handle& handle, const CancelToken& cancel, bool* cancelled) {
  if (curl_multi_add_handle(handle.multi, handle.curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      code = CURLE_GOT_NOTHING;  // no message at all: no reply either
      while (CURLMsg* message = curl_multi_info_read(handle.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle.curl) code = message->data.result;
      }
      break;
    }
    if (Cancelled(cancel)) {
      // Closed with a reset, so that what the kernel still holds of a request body is dropped
      // rather than sent on after the cancel.
      for (curl_socket_t fd : handle.sockets->open) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      *cancelled = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(handle.multi, nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(handle.multi, handle.curl);
  return code;
}

}  // namespace

// Idle handles, newest last, each with the connection it keeps open; a thread closes those idle
// for longer than the limit, so that a quiet client holds no sockets.
struct HttpClient::Pool {
  using Clock = std::chrono::steady_clock;
  struct Idle {
    Handle handle;
    Clock::time_point since;
  };
  explicit Pool(ConnectionLimits l) : limits(l) {}
  ~Pool() {
    {
      MutexLock lock(mu);
      stopping = true;
    }
    wake.NotifyAll();
    if (reaper.joinable()) reaper.join();
    MutexLock lock(mu);
    for (const Idle& entry : idle) Cleanup(entry.handle);
  }

  Handle Take() {
    MutexLock lock(mu);
    if (idle.empty()) return {};
    Handle handle = idle.back().handle;
    idle.pop_back();
    return handle;
  }

  // Keeps handle for reuse; past the cap, the longest idle goes.
  void Give(Handle handle) {
    Handle dropped;
    {
      MutexLock lock(mu);
      if (static_cast<int>(idle.size()) >= std::max(0, limits.max_idle)) {
        if (idle.empty()) {
          dropped = handle;
        } else {
          dropped = idle.front().handle;
          idle.pop_front();
        }
      }
      if (dropped.curl != handle.curl) idle.push_back({handle, Clock::now()});
      if (!reaper.joinable()) reaper = std::thread([this] { Reap(); });
    }
    wake.NotifyAll();
    if (dropped) Cleanup(dropped);
  }

  void Reap() {
    const auto age = std::chrono::milliseconds(std::max(1, limits.idle_ms));
    MutexLock lock(mu);
    while (!stopping) {
      if (idle.empty()) {
        wake.Wait(mu);
        continue;
      }
      auto expires = idle.front().since + age;
      if (Clock::now() < expires) {
        wake.WaitUntil(mu, expires);
        continue;
      }
      std::vector<Handle> old;
      while (!idle.empty() && idle.front().since + age <= Clock::now()) {
        old.push_back(idle.front().handle);
        idle.pop_front();
      }
      lock.Unlock();
      for (Handle handle : old) Cleanup(handle);
      malloc_trim(0);  // the buffers of a burst go back to the system
      lock.Lock();
    }
  }

  const ConnectionLimits limits;
  Mutex mu;
  CondVar wake;
  std::deque<Idle> idle KORVANE_GUARDED_BY(mu);
  bool stopping KORVANE_GUARDED_BY(mu) = false;
  std::thread reaper;  // started with the first idle handle
};

HttpClient::HttpClient(TransferLimits limits, ProxySettings proxy, std::vector<std::string> pinned_addresses,
                       ConnectionLimits connections)
    : limits_(limits),
      proxy_(std::move(proxy)),
      pinned_addresses_(std::move(pinned_addresses)),
      connections_(connections),
      pool_(std::make_unique<Pool>(connections)) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::Perform(const HttpRequest& request) {
  if (Cancelled(request.cancel)) return TransferCancelled();
  Handle handle = pool_->Take();
  if (!handle) handle = NewHandle();
  if (!handle) return Fail("cannot create an HTTP handle");
  CURL* curl = handle.curl;
  curl_easy_reset(curl);

  HttpReply reply;
  Transfer t{&request, &reply, curl};
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, handle.sockets);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, handle.sockets);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits_.connect_timeout_seconds);
  // No connection older than the pool lets a handle idle.
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max(1, connections_.idle_ms / 1000)));
  if (limits_.low_speed_bytes > 0 && limits_.low_speed_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits_.low_speed_seconds);
  }
  if (request.timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // Both always set, so that curl never reads a proxy or its exceptions from the environment on
  // its own: a proxy of "" is direct, exceptions of "" are none (ProxyFor has applied them).
  const std::string proxy = ProxyFor(proxy_, request.url);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_slist* pinned = nullptr;
  for (const std::string& entry : pinned_addresses_) pinned = curl_slist_append(pinned, entry.c_str());
  if (pinned != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvane");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (request.follow_redirects) {
    // Authorization headers are not passed on to another host (curl's default).
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  if (!request.verify_tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "PUT") {
    curl_off_t size = static_cast<curl_off_t>(request.body.size());
    if (!request.body_file.empty()) {
      t.file = fopen(request.body_file.c_str(), "rbe");
      if (t.file == nullptr) {
        curl_slist_free_all(headers);
        curl_slist_free_all(pinned);
        Cleanup(handle);
        return Failf("open {}: {}", request.body_file, strerror(errno));
      }
      fseeko(t.file, 0, SEEK_END);
      size = ftello(t.file);
      fseeko(t.file, 0, SEEK_SET);
    }
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  bool cancelled = false;
  CURLcode code = Run(handle, request.cancel, &cancelled);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_off_t connected_at = 0;  // 0 when the connection was never made
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &connected_at);
  curl_slist_free_all(headers);
  if (pinned != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(pinned);
  if (t.file != nullptr) fclose(t.file);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

  Result<HttpReply> result;
  if (cancelled) {
    result = TransferCancelled();
  } else if (t.too_large) {
    result = Failf("reply body larger than {} bytes", request.max_body);
  } else if (t.aborted) {
    result = Fail("transfer aborted");
  } else if (code == CURLE_OPERATION_TIMEDOUT && connected_at > 0) {
    result = Failf(ErrorKind::kUnavailable, "the transfer stalled: less than {} bytes/s for {} s (the bound is set by "
                   "KORVANE_REGISTRY_LOW_SPEED_LIMIT and KORVANE_REGISTRY_LOW_SPEED_TIME)",
                   limits_.low_speed_bytes, limits_.low_speed_seconds);
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result = Failf(ErrorKind::kUnavailable, "connecting timed out after {} s (the bound is set by KORVANE_REGISTRY_CONNECT_TIMEOUT)",
                   limits_.connect_timeout_seconds);
  } else if (code != CURLE_OK) {
    // The connection failed or broke; another attempt may get through.
    result = Fail(ErrorKind::kUnavailable,
                  error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  } else {
    result = std::move(reply);
  }
  if (code == CURLE_OK && !cancelled) {
    pool_->Give(handle);
  } else {
    Cleanup(handle);  // the connection may be in any state
  }
  return result;
}

std::unexpected<Error> TransferCancelled() { return Fail(ErrorKind::kCancelled, "the transfer was cancelled"); }

std::string StatusText(long status) {
  static const std::map<long, const char*> kReasons = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {307, "Temporary Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {409, "Conflict"}, {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kReasons.find(status);
  return it == kReasons.end() ? fmt::format("{}", status) : fmt::format("{} {}", status, it->second);
}

// Bytes are taken as unsigned so that the shift gives an index from 0 to 15: a space (0x20)
// becomes %20, and each byte of a UTF-8 character is encoded separately.
std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace korvane::oci
