// Whether a file or folder may be changed only by the user the process runs as (or root): the
// rule for what the process runs or keeps its state in.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

enum class TrustedOwner {
  kRunningUser,        // the effective user only
  kRootOrRunningUser,  // root as well (installed files)
};

// Nothing when st is of an entry owned by a trusted owner that neither its group nor others may
// write to; else why not, to follow its path: "is owned by uid 1000, not by uid 0 that the engine
// runs as", "is writable by its group (mode 0775)". who names the process ("the engine").
// Writability is not checked for a sticky folder when allow_sticky holds: there others may add
// entries but not rename or remove ours.
std::optional<std::string> WhyNotTrusted(const struct stat& st, TrustedOwner owner, std::string_view who,
                                         bool allow_sticky = false);

}  // namespace korvane
