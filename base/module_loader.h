// The program's loadable modules: parts with heavy libraries that only some runs need, found
// beside the program and loaded when first used.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"

namespace korvane {

// Where the module file_name is: for a program of the build tree the tree's lib/, else lib/ beside
// the program's folder (bin/../lib once installed). The error says why the program's path is unknown.
Result<std::string> ModulePath(std::string_view file_name);

// Loads the module at file for good (RTLD_NOW, its symbols kept to itself) and answers the address
// of symbol; the error names the file and the loader's reason.
Result<void*> LoadModuleSymbol(const std::string& file, const char* symbol);

}  // namespace korvane
