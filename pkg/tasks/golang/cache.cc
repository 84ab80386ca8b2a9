/*
 * Looks up the cache volume by its fixed key and attaches it to a container.
 */
#include "pkg/tasks/golang/cache.h"

namespace korvane::tasks::golang {

namespace {
constexpr const char* cacheKey = "gomods";
}  // namespace

Result<engineclient::Container> Cache(const taskgroup::Context& ctx, const engineclient::Client& client,
                                      const engineclient::Container& container) {
  auto id = client.CacheVolume(cacheKey).ID(ctx);
  if (!id) return Forward(id);
  // Both paths must match, or Go would keep its modules outside the volume.
  return container.WithMountedCache("/cache", *id).WithEnvVariable("GOMODCACHE", "/cache");
}

}  // namespace korvane::tasks::golang
