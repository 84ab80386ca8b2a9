/*
 * Talks to container registries over HTTP with retries, authentication and per-host transport
 * rules, and streams blobs into the content store. SettingsFrom turns environment lookups into
 * settings, which RegistryCore keeps and consults for each request. FetchBlob builds a blob
 * request and hands it to Send, which adds credentials, answers one challenge and repeats failed
 * attempts; the body arrives through a callback that hashes and writes it to a temporary file.
 * That file is placed in the store only after its size and digest match. Problem and Explain turn
 * error replies into text, reading the registry's JSON without trusting its shape.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "engine/oci/client_internal.h"
#include "engine/oci/credentials.h"
#include "digest/digest.h"
#include "engine/oci/store_internal.h"

namespace korvane::oci {

namespace {

// Splits at commas and trims blanks; unset text and blank items yield nothing, so " a.b:5000 , ,x"
// gives "a.b:5000" and "x". For an all-blank item the first erase removes everything, and the
// second then starts at npos + 1, which is 0.
std::vector<std::string> SplitList(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::stringstream in(*text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The host without its port ("[::1]:5000" → "[::1]", "a.b:5000" → "a.b").
std::string HostName(const std::string& host) {
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// An entry without a port covers the host on every port, while "a.b:5000" matches only that port.
// The comparison is exact, including letter case.
bool HostListed(const std::vector<std::string>& list, const std::string& host) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return entry == host || entry == HostName(host);
  });
}

// The whole number (0 or more) in the variable name, or fallback.
long WholeNumber(const EnvLookup& lookup, const char* name, long fallback) {
  const std::optional<std::string> found = lookup(name);
  const char* text = found ? found->c_str() : nullptr;
  // strtol alone would accept leading blanks and a sign; requiring a digit first rules these out,
  // and the empty string with them.
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  // The whole text must be the number, so "30s" gives the fallback rather than 30. The largest
  // value accepted is 4294967296.
  if (errno != 0 || *end != '\0' || value < 0 || value > 1L << 32) return fallback;
  return value;
}

}  // namespace

std::string UrlHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return authority;
}

RegistrySettings SettingsFrom(const EnvLookup& lookup) {
  RegistrySettings settings;
  TransferLimits& limits = settings.transfer;
  // Each limit is its own fallback, so an unset or malformed variable leaves the default from
  // TransferLimits in place.
  limits.connect_timeout_seconds = WholeNumber(lookup, "KORVANE_REGISTRY_CONNECT_TIMEOUT", limits.connect_timeout_seconds);
  limits.low_speed_bytes = WholeNumber(lookup, "KORVANE_REGISTRY_LOW_SPEED_LIMIT", limits.low_speed_bytes);
  limits.low_speed_seconds = WholeNumber(lookup, "KORVANE_REGISTRY_LOW_SPEED_TIME", limits.low_speed_seconds);
  settings.plain_http_hosts = SplitList(lookup("KORVANE_PLAIN_HTTP_REGISTRIES"));
  settings.skip_verify_hosts = SplitList(lookup("KORVANE_INSECURE_REGISTRIES"));
  settings.docker_config_dir = DockerConfigDir(lookup);
  // The lower-case name first, as curl reads them; an empty value counts as unset.
  auto either = [&lookup](const char* lower, const char* upper) {
    std::optional<std::string> value = lookup(lower);
    if (!value || value->empty()) value = lookup(upper);
    return value.value_or("");
  };
  settings.proxy.http = either("http_proxy", "HTTP_PROXY");
  settings.proxy.https = either("https_proxy", "HTTPS_PROXY");
  settings.proxy.no_proxy = either("no_proxy", "NO_PROXY");
  return settings;
}

// The constructor's argument is moved into settings, so the later members must be built from
// settings and not from s. The two callbacks capture this and look the host up when they are
// called, which ties auth to this object's address.
RegistryCore::RegistryCore(RegistrySettings s, ContentStore& st)
    : settings(std::move(s)),
      store(st),
      http(settings.transfer, settings.proxy, settings.pinned_addresses, settings.connections),
      auth(http, settings.docker_config_dir,
           [this](const std::string& url) { return url.rfind("https://", 0) == 0 || PlainHttp(UrlHost(url)); },
           [this](const std::string& url) { return !SkipVerify(UrlHost(url)); },
           RetryPolicy{settings.max_attempts, settings.initial_backoff_ms}) {
  // Send's loop has to run at least once; with 0 attempts it would report a failure without having
  // asked the registry.
  if (settings.max_attempts < 1) settings.max_attempts = 1;
  if (settings.parallel_blobs < 1) settings.parallel_blobs = 1;
  if (settings.initial_backoff_ms < 0) settings.initial_backoff_ms = 0;
}

// Loopback hosts use plain HTTP without being listed, on any port: "localhost:5000" is reduced to
// "localhost" first. The list is compared with the full host, so its entries can still be limited
// to one port.
bool RegistryCore::PlainHttp(const std::string& host) const {
  std::string name = HostName(host);
  if (name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0) return true;
  return HostListed(settings.plain_http_hosts, host);
}

bool RegistryCore::SkipVerify(const std::string& host) const {
  return HostListed(settings.skip_verify_hosts, host);
}

// Docker Hub's API lives on another host than its image names say. The name is mapped before
// PlainHttp is asked, so a list entry has to use the mapped host to have an effect.
std::string RegistryCore::BaseUrl(const std::string& registry) const {
  std::string host = registry == "docker.io" ? std::string("registry-1.docker.io") : registry;
  return (PlainHttp(host) ? "http://" : "https://") + host;
}

// Doubles the delay with each attempt, up to 15 s: an initial 500 ms gives 500, 1000, 2000, 4000,
// 8000, then 15000. Attempts count from 1, as 0 would shift by a negative amount; the cap of 16
// keeps the shift itself in range.
long RegistryCore::BackoffMs(int attempt) const {
  long delay_ms = static_cast<long>(settings.initial_backoff_ms) << std::min(attempt - 1, 16);
  return std::min(delay_ms, 15000L);
}

// Returns the first reply that another attempt would not improve, which includes statuses such as
// 404, so callers must check the status themselves. Failed connections, 429 and 5xx are repeated;
// when attempts run out they become a kUnavailable error, unless options.failed_reply asks for the
// last such reply.
Result<HttpReply> RegistryCore::Send(const std::string& registry, const std::vector<std::string>& scopes,
                                     HttpRequest request, const SendOptions& options) {
  request.verify_tls = !SkipVerify(UrlHost(request.url));
  const int max_attempts = options.max_attempts > 0 ? options.max_attempts : settings.max_attempts;
  bool answered_challenge = false;
  std::string first_problem, last_problem;
  for (int attempt = 1; attempt <= max_attempts; attempt++) {
    auto header = auth.HeaderFor(registry, scopes, request.cancel);
    if (!header) return Forward(header);
    // Runs before every try, the one after a challenge included, and edits request itself, so its
    // changes carry over to later tries.
    if (options.before_attempt) options.before_attempt(request);
    // The Authorization header goes on a copy; on request it would pile up, with an outdated one
    // beside the new one after a challenge.
    HttpRequest tried = request;
    // Credentials go only to the registry itself; a Location elsewhere is reached without them.
    if (!header->empty() && UrlHost(tried.url) == UrlHost(BaseUrl(registry))) {
      tried.headers.push_back("Authorization: " + *header);
    }
    auto reply = http.Perform(tried);
    long delay_ms = BackoffMs(attempt);
    if (!reply) {
      // Only a failed or stalled connection may go better on another attempt.
      if (reply.error().kind != ErrorKind::kUnavailable) return Forward(reply);
      last_problem = reply.error().message;
    } else if (reply->status == 401 && !answered_challenge && auth.Learn(registry, scopes, *reply, *header)) {
      // One challenge is answered per call. A second 401 falls through to the last branch and is
      // returned, so a registry that keeps refusing cannot loop forever.
      answered_challenge = true;
      auto next = auth.HeaderFor(registry, scopes, request.cancel);
      if (!next) return Forward(next);
      if (next->empty()) return reply;  // nothing to answer with
      attempt--;                        // the challenge round is not a failed attempt
      continue;
    } else if (reply->status == 429 || reply->status >= 500) {
      last_problem = Problem(*reply);
      if (attempt == max_attempts && options.failed_reply) return reply;
      if (reply->status == 429) {
        std::string after = reply->Header("retry-after");
        char* end = nullptr;
        long seconds = after.empty() ? -1 : strtol(after.c_str(), &end, 10);
        // Only a plain count of seconds replaces the backoff, held to one minute: "120" waits
        // 60000 ms. A date in the header fails the end check and leaves the computed delay.
        if (seconds >= 0 && end != nullptr && *end == '\0') delay_ms = std::min(seconds, 60L) * 1000;
      }
    } else {
      return reply;
    }
    // The first failure is often the telling one, so it is kept and leads the final message; the
    // last is added only if it differs.
    if (first_problem.empty()) first_problem = last_problem;
    if (attempt < max_attempts && !SleepUnlessCancelled(std::chrono::milliseconds(delay_ms), request.cancel)) {
      return TransferCancelled();
    }
  }
  std::string text = fmt::format("registry {} failed after {} attempt{}: {}", registry, max_attempts,
                                 max_attempts == 1 ? "" : "s", first_problem);
  if (last_problem != first_problem) text += "; at the last: " + last_problem;
  return Fail(ErrorKind::kUnavailable, text);
}

ErrorKind KindOfStatus(int status) {
  if (status == 401 || status == 403) return ErrorKind::kPermissionDenied;
  if (status == 404) return ErrorKind::kNotFound;
  if (status == 429 || status >= 500) return ErrorKind::kUnavailable;
  return ErrorKind::kUnknown;
}

// Builds the text for a failed attempt, preferring the first entry of the registry's "errors"
// array. A message of "unknown error" with the detail "disk full" reads "disk full", while
// "denied" with the same detail reads "denied: disk full".
std::string Problem(const HttpReply& reply) {
  std::string said;
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
  // and so takes the plain-text branch.
  auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  auto errors = doc.is_object() ? doc.find("errors") : doc.end();
  if (errors != doc.end() && errors->is_array() && !errors->empty() && errors->front().is_object()) {
    const auto& first = errors->front();
    said = StringMember(first, "message");
    // The detail says what went wrong where the message is "unknown error": a text, or a storage
    // driver's failed operation with its errno.
    auto detail = first.find("detail");
    std::string why;
    if (detail != first.end() && detail->is_string()) {
      why = detail->get<std::string>();
    } else if (detail != first.end() && detail->is_object()) {
      auto enclosed = detail->find("Enclosed");
      const nlohmann::json& op = enclosed != detail->end() && enclosed->is_object() ? *enclosed : *detail;
      // {"Op":"write","Path":"/data/x","Err":28} becomes "write /data/x: no space left on device"
      // on Linux. An Err that is missing, not an integer or out of range shows the detail as raw
      // JSON instead.
      int64_t err = IntegerMember(op, "Err", -1);
      std::string path = StringMember(op, "Path");
      if (err > 0 && err < 4096) {
        std::string reason = strerror(static_cast<int>(err));
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));  // as the registry spells it
        why = fmt::format("{} {}: {}", StringMember(op, "Op", "operation"), path, reason);
      } else {
        why = detail->dump();
      }
    }
    if (!why.empty()) said = said.empty() || said == "unknown error" ? why : said + ": " + why;
  } else {
    // Not the registry's error document (a proxy's page, plain text): its start, printable only.
    for (char ch : reply.body.substr(0, 200)) said += std::isprint(static_cast<unsigned char>(ch)) ? ch : ' ';
    // A body of blanks only ends up empty here, which leaves just the status in the result.
    said.erase(said.find_last_not_of(' ') + 1);
  }
  if (said.size() > 300) said = said.substr(0, 300) + "…";
  std::string text = "it answered " + StatusText(reply.status);
  return said.empty() ? text : text + ": " + said;
}

// Gives the fallback when doc is no object or the member is missing or not a string; get would
// throw on another type.
std::string StringMember(const nlohmann::json& doc, const char* name, std::string fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int64_t IntegerMember(const nlohmann::json& doc, const char* name, int64_t fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(name);
  return it != doc.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

// Describes a reply that Send returned rather than retried. The error's code stands in for a
// missing message, and a 401 also names where the credentials came from, so that the user knows
// which login to correct.
std::string RegistryCore::Explain(const std::string& registry, const HttpReply& reply) {
  std::string message;
  auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  auto errors = doc.is_object() ? doc.find("errors") : doc.end();
  if (errors != doc.end() && errors->is_array() && !errors->empty()) {
    const auto& first = errors->front();
    message = StringMember(first, "message");
    if (message.empty()) message = StringMember(first, "code");
  }
  if (message.size() > 200) message.resize(200);
  if (message.empty()) message = reply.status == 401 ? "authentication required" : "request failed";
  if (reply.status == 401) {
    return fmt::format("{} ({} from {}; {})", message, StatusText(reply.status), registry, auth.CredentialsSource(registry));
  }
  return fmt::format("{} ({})", message, StatusText(reply.status));
}

Result<void> RegistryCore::FetchBlob(const std::string& registry, const std::string& repository,
                                     const std::vector<std::string>& scopes, const Descriptor& blob,
                                     const CancelToken& cancel,
                                     const std::function<bool(std::string_view)>& on_data) {
  if (!digest::IsSha256Digest(blob.digest)) return Failf("unsupported digest \"{}\"", blob.digest);
  // A caller with on_data needs the bytes themselves, so the blob is fetched even if the store
  // already has it.
  if (!on_data && store.Has(blob.digest)) return {};
  std::string temp = store.TempPath();
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Failf("create {}: {}", temp, strerror(errno));
  digest::Sha256 hash;
  int64_t written = 0;  // bytes taken, over all attempts
  int64_t seen = 0;     // bytes of this attempt's reply
  int64_t flushed = 0;  // bytes handed to write-back
  constexpr int64_t kFlushEvery = 8 << 20;
  std::string write_error;
  // A retry gets the blob from its start again; only the bytes past those already taken are used.
  auto restart = [&](HttpRequest&) { seen = 0; };
  HttpRequest request;
  request.url = BaseUrl(registry) + "/v2/" + repository + "/blobs/" + blob.digest;
  request.follow_redirects = true;
  request.max_body = 64 << 10;
  request.cancel = cancel;
  request.on_body = [&](const char* data, size_t size) {
    // write_error stays set across attempts, so once the file or the reader has failed, no later
    // data is taken.
    if (!write_error.empty()) return false;
    seen += static_cast<int64_t>(size);
    // Checked before writing, so the temporary file never grows past the size the descriptor
    // states.
    if (seen > blob.size) {
      write_error = "the registry sent more bytes than the blob's size";
      return false;
    }
    if (seen <= written) return true;
    // Takes only the tail of a chunk that straddles the old end. With 100 bytes written, a retry's
    // first 60 are skipped; the next 60 bring seen to 120, so taken is 20 and data moves on by 40.
    const size_t taken = static_cast<size_t>(std::min<int64_t>(seen - written, static_cast<int64_t>(size)));
    data += size - taken;
    written += static_cast<int64_t>(taken);
    hash.Update(data, taken);
    if (!WriteAll(fd.get(), std::string_view(data, taken))) {
      write_error = fmt::format("write {}: {}", temp, strerror(errno));
      return false;
    }
    // Write-back starts while the blob arrives, so that the fsync at its end has little left.
    if (written - flushed >= kFlushEvery) {
      (void)sync_file_range(fd.get(), flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
    // The reader gets each byte once, even over retries, but before the digest is checked; it must
    // not rely on the data until FetchBlob succeeds.
    if (on_data && !on_data(std::string_view(data, taken))) {
      write_error = "the reader of the blob stopped";
      return false;
    }
    return true;
  };
  auto reply = Send(registry, scopes, request, {.before_attempt = restart});
  // Closes and removes the temporary file on every failure from here on. Callers build the Error
  // first, so strerror reads errno before the close and unlink can change it.
  auto fail = [&](Error error) {
    fd.Reset();
    unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  // Stopped for its requester (whichever callback saw it first): nothing of the blob is kept.
  if (Cancelled(cancel)) return fail(TransferCancelled().error());
  // Comes before the reply's own error, because a callback that stops the transfer knows the
  // actual cause.
  if (!write_error.empty()) return fail(Error{write_error});
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(Error{Explain(registry, *reply), KindOfStatus(reply->status)});
  if (written != blob.size) return fail(Error{fmt::format("got {} bytes, the blob has {}", written, blob.size)});
  // The hash runs over the bytes pieced together from all attempts, so a retry that served
  // different content is caught here too.
  std::string actual = hash.Digest();
  if (actual != blob.digest) return fail(Error{fmt::format("the data has digest {}", actual)});
  // The data must be on disk before the rename, or a crash could leave the digest's name on an
  // incomplete file.
  if (fsync(fd.get()) != 0) return fail(Error{fmt::format("fsync {}: {}", temp, strerror(errno))});
  fd.Reset();
  // The temporary file now belongs to PlaceVerifiedBlob, which removes it on error, so fail is not
  // used here.
  return PlaceVerifiedBlob(store, temp, blob.digest);
}

RegistryClient::RegistryClient(RegistrySettings settings, ContentStore& store)
    : impl_(std::make_unique<Impl>(std::move(settings), store)) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
RegistryClient::~RegistryClient() = default;

}  // namespace korvane::oci
