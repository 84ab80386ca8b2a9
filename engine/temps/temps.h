// Temporaries in a state directory that several engine processes share: each is named for the
// process that owns it, and only those whose owner is provably gone are ever removed.
#pragma once

#include <string>

namespace korvane::temps {

// This process's owner name for temporaries, "<pid>-<16 hex digits>". The first call for an
// owners_dir takes an exclusive lock on owners_dir/<owner>.lock that is held for as long as the
// process lives, which is how other processes tell that its temporaries are in use. When the lock
// cannot be made, the name still works and its temporaries are judged by the pid alone.
std::string Owner(const std::string& owners_dir);

// True when the owner of a temporary is provably gone: its lock file is held by nobody, or, with
// no lock file (owners named by a pid alone, or an owner already cleaned up), no process has its
// pid. owner is "<pid>-<hex>" or "<pid>"; anything else is never gone.
bool OwnerGone(const std::string& owners_dir, const std::string& owner);

// The owner at the start of a temporary's name ("<pid>-<hex>-…" or "<pid>-<hex>"), or "".
std::string OwnerOfName(const std::string& name);

// Removes the lock files of owners that are gone; run after their temporaries were removed.
void RemoveGoneOwners(const std::string& owners_dir);

}  // namespace korvane::temps
