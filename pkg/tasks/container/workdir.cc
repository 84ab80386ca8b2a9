/*
 * Passes the path straight to the client and returns the resulting container.
 */
#include "pkg/tasks/container/container.h"

namespace korvane::tasks::container {

engineclient::Container Workdir(const engineclient::Container& container, const std::string& into) {
  return container.WithWorkdir(into);
}

}  // namespace korvane::tasks::container
