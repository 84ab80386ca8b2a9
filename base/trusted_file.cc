/*
 * Judges a stat result the caller already has, opening nothing itself: the owner is tested first,
 * then the write bits, and the first that fails supplies the text.
 */
#include "base/trusted_file.h"

#include <unistd.h>

#include <fmt/format.h>

namespace korvane {

std::optional<std::string> WhyNotTrusted(const struct stat& st, TrustedOwner owner, std::string_view who,
                                         bool allow_sticky) {
  const uid_t euid = ::geteuid();
  // Under kRootOrRunningUser the message reads "root or uid 1000" for euid 1000, but just "uid 0"
  // for root itself.
  const bool root_too = owner == TrustedOwner::kRootOrRunningUser && euid != 0;
  if (st.st_uid != euid && !(root_too && st.st_uid == 0)) {
    return fmt::format("is owned by uid {}, not by {}uid {} that {} runs as", st.st_uid, root_too ? "root or " : "",
                       euid, who);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(allow_sticky && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
    const char* writers = (st.st_mode & S_IWGRP) == 0   ? "others"
                          : (st.st_mode & S_IWOTH) == 0 ? "its group"
                                                        : "its group and others";
    return fmt::format("is writable by {} (mode {:04o})", writers, st.st_mode & 07777);
  }
  return std::nullopt;
}

}  // namespace korvane
