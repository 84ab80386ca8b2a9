// Helpers the tests of every folder share: temporary folders, programs run to their end, forged
// IDs' encoding and masked log timestamps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::testsupport {

// A fresh folder under the temporary directory, removed with all it holds (links are not
// followed) when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name, made or not.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return Path(name); }
  // path()/name made as a folder (with its parents).
  std::string Sub(const std::string& name) const;

 private:
  std::string path_;
};

// A program run to its end: exit status (128 + signal when killed; -1 when it could not start) and
// all it wrote.
struct ProgramRun {
  int code = -1;
  std::string out, err;
};
// Runs argv[0] (a path) with the test's environment, where each "NAME=value" of env replaces or adds
// that variable and each "NAME" alone removes it.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Runs a shell command built from test-controlled text and answers its standard output; status,
// when given, gets what pclose gave (-1 when the shell could not start).
std::string ShellOutput(const std::string& command, int* status = nullptr);

// Base64url without padding, as the engine's IDs are encoded: for IDs forged from raw JSON text.
std::string Base64Url(std::string_view bytes);

// "127.0.0.1:PORT" of a loopback port nothing listens on.
std::string ClosedLoopbackAddress();

// The real path of the C library this process runs with: a shared object the module loader
// trusts that is none of our modules.
std::string LibcPath();

// Replaces a "YYYY/MM/DD HH:MM:SS" at the start of any line with "T".
std::string MaskTimestamps(const std::string& text);

}  // namespace korvane::testsupport
