// Work spread over a few threads, for loops whose iterations are independent.
#pragma once

#include <cstddef>
#include <functional>

#include "base/base.h"

namespace korvane {

// Runs fn(i) for every i in [0, n) on up to `threads` threads, the caller's among them. The first
// error wins: no index is handed out after it, the calls already running finish, and it is the
// result. When no further thread can be started the ones there are do all the work.
Result<void> ForEachParallel(size_t n, unsigned threads, const std::function<Result<void>(size_t)>& fn);

}  // namespace korvane
