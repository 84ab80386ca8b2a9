#include "engineclient/transport.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace korvane::engineclient {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<HttpReply*>(user)->body.append(data, size * n);
  return size * n;
}

// Keeps the text after the protocol of the last status line ("HTTP/1.1 200 OK" → "200 OK").
size_t TakeStatusLine(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t blank = line.find(' ');
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    static_cast<HttpReply*>(user)->status_text = std::string(rest);
  }
  return size * n;
}

// Why connecting to the Unix socket at path failed, from the connect(2) error curl saw.
std::string WhyNoConnection(const std::string& path, long os_errno) {
  std::string head = "cannot connect to the socket " + path + ": ";
  switch (os_errno) {
    case ENOENT:
      return head + "it does not exist";
    case ECONNREFUSED: {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return head + "it is not a socket";
      return head + "it refused the connection (nothing is serving on it)";
    }
    case 0:
      return head + "the connection failed";
    default:
      return head + std::strerror(static_cast<int>(os_errno));
  }
}

int AbortWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const taskgroup::Context*>(user)->Done() ? 1 : 0;
}

}  // namespace

Error WithHint(std::string text) {
  text.push_back('\n');
  text.append(TroubleshootingHint());
  return Error{std::move(text)};
}

Transport::Transport(std::string description, Configure configure, std::string socket_path,
                     std::shared_ptr<void> owner)
    : description_(std::move(description)),
      configure_(std::move(configure)),
      socket_path_(std::move(socket_path)),
      owner_(std::move(owner)) {
  GlobalInit();
}

Transport::~Transport() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

CURL* Transport::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  configure_(easy);
  // The address is never dialled (configure_ sets the connection up); being numeric, it is not
  // looked up either.
  curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1/query");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  return easy;
}

void Transport::Give(CURL* easy) {
  std::lock_guard lock(mu_);
  idle_.push_back(easy);
}

Result<HttpReply> Transport::Post(const taskgroup::Context& ctx, const std::string& body) {
  if (ctx.Done()) return std::unexpected(WithHint("query to the engine at " + description_ + " cancelled"));
  CURL* easy = Take();
  if (easy == nullptr) return std::unexpected(WithHint("cannot set up an HTTP client for the engine"));

  HttpReply reply;
  char error_text[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, TakeStatusLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ctx);

  CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // Nothing of this request may outlive it in the pooled handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
  curl_slist_free_all(headers);

  if (code != CURLE_OK) {
    curl_easy_cleanup(easy);
    if (code == CURLE_ABORTED_BY_CALLBACK) {
      return std::unexpected(WithHint("query to the engine at " + description_ + " cancelled"));
    }
    // curl names the never-dialled placeholder address when a socket cannot be reached.
    std::string why = code == CURLE_COULDNT_CONNECT && !socket_path_.empty() ? WhyNoConnection(socket_path_, os_errno)
                      : error_text[0] != '\0'                                ? error_text
                                                                              : curl_easy_strerror(code);
    return std::unexpected(WithHint("query to the engine at " + description_ + " failed: " + why));
  }
  Give(easy);
  if (reply.status_text.empty()) reply.status_text = std::to_string(reply.status);
  return reply;
}

}  // namespace korvane::engineclient
