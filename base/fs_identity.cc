#include "base/fs_identity.h"

#include <errno.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvane {
namespace {

// The raw calls: glibc's setgroups changes every thread of the process, the system call only this one.
long ThreadSetGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

std::vector<gid_t> ThreadGroups() {
  long n = ::syscall(SYS_getgroups, 0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) {
    n = ::syscall(SYS_getgroups, groups.size(), groups.data());
    groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return groups;
}

// setfsuid and setfsgid answer the previous value whether or not they succeed; a second call tells.
bool SetFsUid(uid_t uid) {
  ::setfsuid(uid);
  return static_cast<uid_t>(::setfsuid(uid)) == uid;
}

bool SetFsGid(gid_t gid) {
  ::setfsgid(gid);
  return static_cast<gid_t>(::setfsgid(gid)) == gid;
}

}  // namespace

ActAs::ActAs(const FsIdentity* who) {
  if (who == nullptr) return;
  old_uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  old_gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  old_groups_ = ThreadGroups();
  changed_ = true;
  if (ThreadSetGroups(who->groups) != 0) {
    status_ = Failf("cannot take the groups of uid {}: {}", who->uid, strerror(errno));
  } else if (!SetFsGid(who->gid)) {
    status_ = Failf("cannot take the group {} of uid {}", who->gid, who->uid);
  } else if (!SetFsUid(who->uid)) {
    status_ = Failf("cannot take the rights of uid {}", who->uid);
  }
}

ActAs::~ActAs() {
  if (!changed_) return;
  // The user first: going back to fs uid 0 gives the thread its file capabilities again.
  SetFsUid(old_uid_);
  SetFsGid(old_gid_);
  ThreadSetGroups(old_groups_);
}

}  // namespace korvane
