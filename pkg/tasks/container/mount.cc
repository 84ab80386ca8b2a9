/*
 * Attaches a directory or a file to a container by ID and returns the resulting container. The
 * directory's ID is read here, while the file's comes from the caller.
 */
#include "pkg/tasks/container/container.h"

namespace korvane::tasks::container {

Result<engineclient::Container> MountCurrent(const taskgroup::Context& ctx, const engineclient::Client& client,
                                             const engineclient::Container& container, const std::string& into) {
  Logf("mounting current working directory into path: {}", into);
  auto id = client.Host().Workdir().Read().ID(ctx);
  // Without an ID there is nothing to mount, so the read's error is passed on.
  if (!id) return Forward(id);
  return container.WithMountedDirectory(into, *id);
}

engineclient::Container MountFileFromLoaded(const engineclient::Container& container,
                                            const engineclient::FileID& bin, const std::string& path) {
  Logf("mounting binary into container: into (path={})", path);
  return container.WithMountedFile(path, bin);
}

}  // namespace korvane::tasks::container
