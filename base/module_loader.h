// The program's loadable modules: parts with heavy libraries that only some runs need, found
// beside the program and loaded when first used.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"
#include "base/unique_fd.h"

namespace korvane {

// Where the module file_name is: for a program of the build tree the tree's lib/, else lib/korvane/
// beside the program's folder (bin/../lib/korvane once installed). The program's own path is the
// kernel's (/proc/self/exe), so a symlink to the program finds the same modules. The error says
// why the program's path is unknown.
Result<std::string> ModulePath(std::string_view file_name);

// Opens the module at file (an absolute path) for loading when nobody but root and the user the
// process runs as can change what it loads: file is a regular file, not a symlink, and it and each
// folder above it are owned by one of them and writable by nobody else (a sticky folder such as
// /tmp may be writable by all, as others cannot move what is ours in it). The error names file
// and why it is refused.
Result<UniqueFd> OpenTrustedModule(const std::string& file);

// Loads the module at file, checked as OpenTrustedModule does and loaded from the descriptor so the
// file checked is the file loaded, for good (RTLD_NOW, its symbols kept to itself), and answers
// the address of symbol; the error names the file and the reason.
Result<void*> LoadModuleSymbol(const std::string& file, const char* symbol);

}  // namespace korvane
