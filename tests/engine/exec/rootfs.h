// Test root filesystems made from busybox-static, and small file helpers.
#pragma once

#include <string>

namespace korvane::exec::testing {

// A fresh directory under /tmp that is removed (without following symlinks) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Makes path()/name as an empty directory and returns its path.
  std::string Sub(const std::string& name) const;

 private:
  std::string path_;
};

// Makes dir a busybox root: /bin/busybox with a link per applet, /etc/passwd with root (home /root)
// and app (uid 1000, home /home/app), /etc/group, /tmp, /root, /home/app.
void MakeBusyboxRoot(const std::string& dir);

void WriteText(const std::string& path, const std::string& text, int mode = 0644);
std::string ReadText(const std::string& path);
bool Exists(const std::string& path);
// Paths of every entry under dir, relative, sorted ("a", "a/b", …).
std::string ListTree(const std::string& dir);

}  // namespace korvane::exec::testing
