// Test root filesystems made from busybox-static, and small file and process helpers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace korvane::exec::testing {

using TempDir = ::korvane::testsupport::TempDir;

// Makes dir a busybox root: /bin/busybox with a link per applet, /etc/passwd with root (home /root)
// and app (uid 1000, home /home/app), /etc/group (app is also in "builders", gid 2000), /tmp,
// /root, /home/app.
void MakeBusyboxRoot(const std::string& dir);

void WriteText(const std::string& path, const std::string& text, int mode = 0644);
std::string ReadText(const std::string& path);
bool Exists(const std::string& path);
// Paths of every entry under dir, relative, sorted, one a line ("a\na/b\n").
std::string ListTree(const std::string& dir);

// Pids of host processes whose command line is exactly argv.
std::vector<pid_t> FindProcesses(const std::vector<std::string>& argv);
// Mount points in /proc/self/mountinfo at or under dir.
std::vector<std::string> MountsUnder(const std::string& dir);
// Cgroup directories (any hierarchy) whose name starts with prefix.
std::vector<std::string> CgroupsNamed(const std::string& prefix);

}  // namespace korvane::exec::testing
