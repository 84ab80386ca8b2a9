// The user a container process runs as, looked up in the container's own /etc/passwd and /etc/group.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace korvane::exec {

struct ProcessUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> additional_gids;  // groups of /etc/group that list the user by name
  std::string home = "/";              // from /etc/passwd; "/" when the user has no entry
};

// Resolves an image configuration user ("", "name", "uid", "uid:gid", "name:group", …) against the
// text of the container's /etc/passwd and /etc/group (either may be empty). A name that is not
// there is an error naming it; numbers work without any entry.
Result<ProcessUser> ResolveUser(std::string_view user, std::string_view passwd, std::string_view group);

}  // namespace korvane::exec
