/*
 * Logs the image name and starts a container from it, without checking the reference.
 */
#include "pkg/tasks/container/container.h"

namespace korvane::tasks::container {

engineclient::Container LoadImage(const engineclient::Client& client, const std::string& image) {
  Logf("loading image: {}", image);
  return client.Container().From(image);
}

}  // namespace korvane::tasks::container
