// The module loader loads only files that nobody but root and the running user can change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/module_loader.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;

// A folder made under /tmp itself (a sticky folder everybody may write to), removed at the end.
class TmpFolder {
 public:
  TmpFolder() {
    char pattern[] = "/tmp/korvane-module.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TmpFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int Answer(const Result<void*>& symbol) {
  return reinterpret_cast<int (*)()>(*symbol)();
}

// <top>/lib/m.so, a copy of the fixture module: folders 0755, the module 0644.
std::string Layout(const std::string& top) {
  fs::create_directories(top + "/lib");
  ::chmod(top.c_str(), 0755);
  ::chmod((top + "/lib").c_str(), 0755);
  fs::copy_file(KORVANE_MODULE_FIXTURE, top + "/lib/m.so");
  ::chmod((top + "/lib/m.so").c_str(), 0644);
  return top + "/lib/m.so";
}

TEST(ModuleLoader, LoadsAModuleOnlyRootAndTheUserCanChange) {
  TmpFolder tmp;
  const std::string module = Layout(tmp.path() + "/own");
  auto symbol = LoadModuleSymbol(module, "korvane_fixture_answer");
  ASSERT_TRUE(symbol.has_value()) << symbol.error().message;
  EXPECT_EQ(Answer(symbol), 42);

  // Loaded again, it is the same module, and no descriptor is kept for it a second time.
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const auto fds_before = open_fds();
  auto again = LoadModuleSymbol(module, "korvane_fixture_answer");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *symbol);
  EXPECT_EQ(open_fds(), fds_before);

  // A sticky folder others may write to (as /tmp) holding a folder of ours.
  const std::string sticky = tmp.path() + "/sticky";
  const std::string in_sticky = Layout(sticky + "/ours");
  ::chmod(sticky.c_str(), 01777);
  symbol = LoadModuleSymbol(in_sticky, "korvane_fixture_answer");
  ASSERT_TRUE(symbol.has_value()) << symbol.error().message;
  EXPECT_EQ(Answer(symbol), 42);

  // The file checked is the file loaded: a module swapped in after the open is not.
  auto fd = OpenTrustedModule(module);
  ASSERT_TRUE(fd.has_value()) << fd.error().message;
  struct stat opened, at_path;
  ASSERT_EQ(::fstat(fd->get(), &opened), 0);
  ASSERT_EQ(::stat(module.c_str(), &at_path), 0);
  EXPECT_EQ(opened.st_ino, at_path.st_ino);
}

TEST(ModuleLoader, RefusesWhatOthersCanChangeNamingThePathAndWhy) {
  const bool root = ::geteuid() == 0;
  const uid_t euid = ::geteuid();
  const std::string owner_why =
      root ? fmt::format("is owned by uid {}, not by uid 0 that the program runs as", kOtherUid)
           : fmt::format("is owned by uid {}, not by root or uid {} that the program runs as", kOtherUid, euid);
  struct Case {
    const char* name;
    bool needs_root;                                    // chown to another uid
    std::function<void(const std::string&)> prepare;    // changes the layout at the top folder
    std::string bad;                                    // the entry named, under the top folder
    std::string why;
  };
  auto chown_other = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUid, kOtherUid), 0) << path; };
  const Case cases[] = {
      {"a module folder of another user", true, [&](const std::string& t) { chown_other(t + "/lib"); }, "/lib", owner_why},
      {"a module of another user", true, [&](const std::string& t) { chown_other(t + "/lib/m.so"); }, "/lib/m.so", owner_why},
      {"a module folder writable by its group", false, [](const std::string& t) { ::chmod((t + "/lib").c_str(), 0775); },
       "/lib", "is writable by its group (mode 0775)"},
      {"a module folder writable by everybody", false, [](const std::string& t) { ::chmod((t + "/lib").c_str(), 0777); },
       "/lib", "is writable by its group and others (mode 0777)"},
      {"a module writable by others", false, [](const std::string& t) { ::chmod((t + "/lib/m.so").c_str(), 0646); },
       "/lib/m.so", "is writable by others (mode 0646)"},
      {"a module writable by everybody", false, [](const std::string& t) { ::chmod((t + "/lib/m.so").c_str(), 0666); },
       "/lib/m.so", "is writable by its group and others (mode 0666)"},
      // Sticky protects the entries of their owners only: another user's folder in it is theirs.
      {"another user's folder in a sticky folder", true,
       [&](const std::string& t) { ::chmod(t.c_str(), 01777); chown_other(t + "/lib"); }, "/lib", owner_why},
      {"a folder writable by everybody that is not sticky", false, [](const std::string& t) { ::chmod(t.c_str(), 0777); },
       "", "is writable by its group and others (mode 0777)"},
      {"a symlinked module", false,
       [](const std::string& t) {
         fs::rename(t + "/lib/m.so", t + "/lib/real.so");
         fs::create_symlink("real.so", t + "/lib/m.so");
       },
       "/lib/m.so", "is a symlink"},
      {"a symlinked module folder", false,
       [](const std::string& t) {
         fs::rename(t + "/lib", t + "/real");
         fs::create_symlink("real", t + "/lib");
       },
       "/lib", "is a symlink"},
      {"a module that is a folder", false,
       [](const std::string& t) {
         fs::remove(t + "/lib/m.so");
         fs::create_directory(t + "/lib/m.so");
       },
       "/lib/m.so", "is not a regular file"},
      {"a module that is a FIFO", false,
       [](const std::string& t) {
         fs::remove(t + "/lib/m.so");
         ::mkfifo((t + "/lib/m.so").c_str(), 0644);
       },
       "/lib/m.so", "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    TmpFolder tmp;
    const std::string top = tmp.path() + "/top";
    const std::string module = Layout(top);
    c.prepare(top);
    auto symbol = LoadModuleSymbol(module, "korvane_fixture_answer");
    ASSERT_FALSE(symbol.has_value());
    EXPECT_EQ(symbol.error().message, module + " is refused: " + top + c.bad + " " + c.why);
  }
}

TEST(ModuleLoader, NamesAModuleThatCannotBeLoaded) {
  TmpFolder tmp;
  const std::string dir = tmp.path();
  std::ofstream(dir + "/text.so") << "not a shared object\n";
  const std::string fixture = Layout(dir + "/fixture");
  // The module that loads comes first: what is loaded after it is not taken for it.
  const std::pair<std::string, std::string> cases[] = {
      {fixture, fixture + " has no korvane_other_symbol"},
      {dir + "/text.so", dir + "/text.so cannot be loaded: " + dir + "/text.so: "},  // the rest is the loader's
      {dir + "/missing.so", dir + "/missing.so cannot be loaded: " + dir + "/missing.so: No such file or directory"},
      {"lib/m.so", "lib/m.so is refused: it is not an absolute path of a file"},
  };
  for (const auto& [file, message] : cases) {
    auto symbol = LoadModuleSymbol(file, file == fixture ? "korvane_other_symbol" : "korvane_fixture_answer");
    ASSERT_FALSE(symbol.has_value()) << file;
    EXPECT_TRUE(symbol.error().message.starts_with(message)) << symbol.error().message;
  }
}

}  // namespace
}  // namespace korvane
