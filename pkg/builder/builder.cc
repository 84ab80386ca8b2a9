/*
 * Makes a Builder around a client connected through the engine loader, with LogOutput set to
 * standard output; CleanUp does nothing and succeeds.
 */
#include "pkg/builder/builder.h"

#include <unistd.h>

#include "engineclient/loader/loader.h"

namespace korvane::builder {

Result<void> Builder::CleanUp() { return {}; }

Result<Builder> New(const taskgroup::Context& ctx) {
  engineclient::ConnectOptions options;
  options.LogOutput = STDOUT_FILENO;
  auto client = engineclient::loader::Connect(ctx, options);
  if (!client) return Forward(client);
  return Builder{std::move(*client)};
}

}  // namespace korvane::builder
