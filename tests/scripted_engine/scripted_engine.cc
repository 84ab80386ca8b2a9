/*
 * Serves scripted HTTP replies over a Unix socket and builds those replies from the query text.
 * One thread polls for connections and starts a thread for each; that thread reads a request,
 * records it under the mutex, runs the script without the mutex, writes the reply and loops on the
 * same connection. The query helpers share one parser, which turns a query into a list of fields
 * that the reply builders wrap around a value or look at from the end. Teardown needs its order:
 * stop accepting, shut the connections down, join their threads, then close the descriptors.
 */
#include "tests/scripted_engine/scripted_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace korvane::testing {

namespace {

// Reads a quoted string at query[i] (on the opening quote); advances i past the closing quote.
bool ParseString(const std::string& q, size_t& i, std::string& out) {
  if (i >= q.size() || q[i] != '"') return false;
  // The literal's escapes are JSON's, so let the JSON parser decode it.
  size_t j = i + 1;
  while (j < q.size() && q[j] != '"') j += q[j] == '\\' ? 2 : 1;
  // A backslash skips two characters, so j can step past the end; this test covers that as well as
  // a missing closing quote.
  if (j >= q.size()) return false;
  // The slice keeps both quotes and so is a whole JSON text. With exceptions off, a bad escape
  // gives a discarded value, which fails the string test below.
  auto value = nlohmann::json::parse(q.substr(i, j - i + 1), nullptr, false);
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  i = j + 1;
  return true;
}

// Accepts a string or a flat list of strings; numbers and nested lists fail because each element
// goes through ParseString.
bool ParseValue(const std::string& q, size_t& i, nlohmann::json& out) {
  if (i < q.size() && q[i] == '[') {
    out = nlohmann::json::array();
    ++i;
    while (i < q.size() && q[i] != ']') {
      std::string element;
      if (!ParseString(q, i, element)) return false;
      out.push_back(element);
      if (i < q.size() && q[i] == ',') ++i;
    }
    if (i >= q.size()) return false;
    ++i;
    return true;
  }
  std::string text;
  if (!ParseString(q, i, text)) return false;
  out = text;
  return true;
}

}  // namespace

// Reads left to right without backtracking and goes one level deeper at each opening brace. A
// field has at most one child, so two fields side by side fail the brace count at the end.
std::vector<QueryField> ParseQuery(const std::string& q) {
  if (!q.starts_with("query{")) return {};
  std::vector<QueryField> fields;
  size_t i = 6;
  for (;;) {
    QueryField field;
    while (i < q.size() && (std::isalnum(static_cast<unsigned char>(q[i])) || q[i] == '_')) field.name += q[i++];
    if (field.name.empty()) return {};
    if (i < q.size() && q[i] == '(') {
      ++i;
      for (;;) {
        std::string name;
        while (i < q.size() && std::isalnum(static_cast<unsigned char>(q[i]))) name += q[i++];
        if (name.empty() || i >= q.size() || q[i] != ':') return {};
        ++i;
        nlohmann::json value;
        if (!ParseValue(q, i, value)) return {};
        field.args[name] = value;
        // i is at most q.size() here, so compare cannot throw; at the very end it compares an
        // empty text and finds a difference.
        if (q.compare(i, 2, ", ") == 0) {
          i += 2;
          continue;
        }
        if (i < q.size() && q[i] == ')') {
          ++i;
          break;
        }
        return {};
      }
    }
    fields.push_back(std::move(field));
    if (i < q.size() && q[i] == '{') {
      ++i;
      continue;
    }
    break;
  }
  // Then exactly one closing brace per opening one.
  if (q.substr(i) != std::string(fields.size(), '}')) return {};
  return fields;
}

std::string DataReply(const std::string& query, const nlohmann::json& leaf) {
  std::vector<QueryField> fields = ParseQuery(query);
  nlohmann::json value = leaf;
  // Wraps from the innermost field outwards: for query{a{b}} and leaf 0 the value goes 0, {"b":0},
  // {"a":{"b":0}}. A query that does not parse has no fields, so leaf lands directly under "data".
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) value = nlohmann::json{{it->name, value}};
  return nlohmann::json{{"data", value}}.dump();
}

std::string ErrorReply(const std::string& message) {
  return nlohmann::json{{"errors", {{{"message", message}}}}}.dump();
}

Reply PipelineAnswer(const Request& request) {
  std::vector<QueryField> fields = ParseQuery(request.query);
  if (fields.empty()) return {400, "Bad Request", "unparsable query"};
  const std::string& leaf = fields.back().name;
  if (leaf == "exitCode") return {200, "OK", DataReply(request.query, 0)};
  if (leaf == "publish") {
    return {200, "OK", DataReply(request.query, fields.back().args["address"].get<std::string>() + "@sha256:" +
                                                    std::string(64, 'a'))};
  }
  // For query{container{file(path:"/app"){id}}} the outermost field is container, so the field
  // before id supplies the path and the answer is file-id:/app.
  if (leaf == "id") {
    std::string first = fields.front().name;
    if (first == "host") return {200, "OK", DataReply(request.query, "dir-id")};
    if (first == "cacheVolume") return {200, "OK", DataReply(request.query, "cache-id")};
    const QueryField& file = fields[fields.size() - 2];
    return {200, "OK", DataReply(request.query, "file-id:" + file.args.value("path", std::string()))};
  }
  return {400, "Bad Request", "unexpected leaf " + leaf};
}

ScriptedEngine::ScriptedEngine(Script script, const std::string& socket_name) : script_(std::move(script)) {
  char pattern[] = "/tmp/korvane-scripted.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  socket_path_ = dir_ + "/" + socket_name;
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen on " + socket_path_);
  }
  // Started last, since AcceptLoop reads listen_fd_ and wake_ without a lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedEngine::~ScriptedEngine() {
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  // The byte written above makes wake_[0] readable, which ends AcceptLoop. After this join nothing
  // adds to open_fds_ or threads_.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes a Serve blocked in read. Closing here instead would let the number be reused
    // while Serve still holds it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, because Serve takes it to record a request.
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::filesystem::remove_all(dir_);
}

std::vector<Request> ScriptedEngine::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> ScriptedEngine::queries() const {
  std::vector<std::string> out;
  // requests() takes mu_ itself, so this method must not hold it.
  for (const Request& r : requests()) out.push_back(r.query);
  return out;
}

void ScriptedEngine::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// buffer outlives a single request, because one read can carry the end of one request and the
// start of the next; each pass removes exactly one head and its body.
void ScriptedEngine::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    Request request;
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    request.method = request_line.substr(0, request_line.find(' '));
    size_t target_start = request_line.find(' ') + 1;
    request.target = request_line.substr(target_start, request_line.find(' ', target_start) - target_start);
    size_t length = 0;
    // pos stands on the line break before the header being read, so the header starts at pos + 2.
    // The last header has none after it: next is npos and the loop ends.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
      if (name == "content-type") request.content_type = value;
    }
    // Part of the body may have arrived with the head, so only the shortfall is read; without a
    // Content-Length the body is empty.
    while (buffer.size() < length) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    request.body_json = nlohmann::json::parse(request.body, nullptr, false);
    if (request.body_json.is_object() && request.body_json.contains("query") &&
        request.body_json["query"].is_string()) {
      request.query = request.body_json["query"].get<std::string>();
    }
    {
      // Recorded before the script runs, so a test that has its reply also finds the request.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    Reply reply = script_(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\n\r\n" + reply.body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
}

}  // namespace korvane::testing
