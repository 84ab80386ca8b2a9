/*
 * Turns the DAGGER_HOST setting into a Client. The host is parsed as a URL, its scheme picks one
 * of two helpers, and the Transport that helper makes is moved into the client. Errors leave with
 * the troubleshooting hint attached, wherever they arise on that path.
 */
#include <cstdlib>

#include "engineclient/engineclient.h"
#include "engineclient/text.h"
#include "engineclient/transport.h"
#include "goformat/goformat.h"

namespace korvane::engineclient {

namespace {

// Workdir, config path, local directories and the extensions switch are refused rather than
// dropped, so a caller learns that they have no effect on an engine that is already running.
Result<std::shared_ptr<Transport>> ConnectUnix(const std::string& host, const Url& url,
                                               const ConnectOptions& options) {
  if (!options.Workdir.empty()) return std::unexpected(WithHint("workdir not supported on unix hosts"));
  if (!options.ConfigPath.empty()) return std::unexpected(WithHint("config path not supported on unix hosts"));
  if (!options.LocalDirs.empty()) return std::unexpected(WithHint("local directories not supported on unix hosts"));
  if (options.NoExtensions) return std::unexpected(WithHint("no extensions is not supported on unix hosts"));
  std::string path = url.path;
  if (path.empty()) return std::unexpected(WithHint("no socket path in dagger host " + goformat::QuoteString(host)));
  return std::make_shared<Transport>("unix://" + path, path);
}

Result<std::shared_ptr<Transport>> ConnectEmbedded(const ConnectOptions& options,
                                                   const StartInProcessEngine& start_embedded) {
  // Calling an empty std::function would throw, so a caller without an engine gets an error here.
  if (!start_embedded) return std::unexpected(WithHint("this program has no engine to run inside it"));
  auto engine = start_embedded(options);
  if (!engine) return std::unexpected(WithHint(engine.error(), engine.error().message));
  // The transport takes over the owner; if it stayed in this function's result, the engine would
  // lose its keeper on return.
  return std::make_shared<Transport>("embedded://", engine->socket_path, std::move(engine->owner));
}

}  // namespace

Result<Client> Connect(const taskgroup::Context&, const ConnectOptions& options,
                       const StartInProcessEngine& start_embedded) {
  const char* env = std::getenv("DAGGER_HOST");
  // An empty variable counts as unset, so both select the in-process engine.
  std::string host = env != nullptr && env[0] != '\0' ? env : "embedded://";
  auto url = ParseUrl(host);
  if (!url) return std::unexpected(WithHint(url.error(), url.error().message));

  Result<std::shared_ptr<Transport>> transport;
  if (url->scheme == "embedded") {
    transport = ConnectEmbedded(options, start_embedded);
  } else if (url->scheme == "unix") {
    transport = ConnectUnix(host, *url, options);
  } else {
    return std::unexpected(WithHint("invalid dagger host " + goformat::QuoteString(host)));
  }
  // The helpers have already added the hint, so the error is passed on as it is.
  if (!transport) return Forward(transport);
  return Client(std::move(*transport));
}

}  // namespace korvane::engineclient
