// The Go binary image pipeline: compiles a Go program in a golang container, copies the executable
// into an image on a base image and publishes it under the registry's "brenmo/" namespace.
#pragma once

#include <memory>
#include <string>

#include "pkg/pipelines/pipeline.h"

namespace korvane::pipelines {

// The published image: repository name under "brenmo/" and tag (empty: a millisecond timestamp).
struct DockerImageOpt {
  std::string ImageName;
  std::string ImageTag;
};

// Shared with the caller: the pipeline fills in BaseImage and Image->ImageTag when they are empty.
struct GolangBinOpts {
  std::shared_ptr<DockerImageOpt> Image;
  std::string BuildPath;  // what "go build" compiles, relative to the source root
  std::string BinName;    // the executable's name
  std::string BaseImage;  // the production image's base; empty: the registry's busybox
};

// The registry every image reference starts with: KORVANE_REGISTRY when set and non-empty, else
// the build's default.
std::string RegistryHost();

}  // namespace korvane::pipelines
