// Reading files with another user's rights: the file-system identity of the calling thread only.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/base.h"

namespace korvane {

// Whose rights a file access is checked with.
struct FsIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// While it lives, the calling thread opens, lists and reads files as `who` (its fs uid, fs gid and
// groups; the other threads of the process keep theirs); null changes nothing. Files it creates
// are owned by `who`, so nothing is written to the engine's own state under one.
class ActAs {
 public:
  explicit ActAs(const FsIdentity* who);
  ~ActAs();
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;
  // Fails when the identity could not be taken (then nothing may be read on its behalf).
  Result<void> status() const { return status_; }

 private:
  bool changed_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
  std::vector<gid_t> old_groups_;
  Result<void> status_;
};

}  // namespace korvane
