// Reusable container operations of the pipelines: load an image, mount the host's working
// directory, set a working directory, mount a file. Only MountCurrent sends a request.
#pragma once

#include <string>

#include "base/base.h"
#include "engineclient/engineclient.h"
#include "taskgroup/taskgroup.h"

namespace korvane::tasks::container {

// A container from image; logs "loading image: IMAGE". Any text is accepted: a bad reference
// fails the first read whose chain holds it.
engineclient::Container LoadImage(const engineclient::Client& client, const std::string& image);

// container with the host's working directory mounted at into; logs its line, then reads the
// directory's ID (one request).
Result<engineclient::Container> MountCurrent(const taskgroup::Context& ctx, const engineclient::Client& client,
                                             const engineclient::Container& container, const std::string& into);

// container with its working directory set to into.
engineclient::Container Workdir(const engineclient::Container& container, const std::string& into);

// container with the file bin mounted at path; logs "mounting binary into container: into (path=PATH)".
engineclient::Container MountFileFromLoaded(const engineclient::Container& container,
                                            const engineclient::FileID& bin, const std::string& path);

}  // namespace korvane::tasks::container
