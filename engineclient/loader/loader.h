// The embedded engine as a module of its own (kModuleFile), loaded only by runs that use the
// "embedded" connector, so that a client of a daemon never loads the engine and its libraries.
#pragma once

#include <string>

#include "base/base.h"
#include "engineclient/engineclient.h"
#include "taskgroup/taskgroup.h"

namespace korvane::engineclient::loader {

inline constexpr const char* kModuleFile = "libkorvane-embedded.so";
// The module's one symbol: embedded::Start.
inline constexpr const char* kStartSymbol = "korvane_embedded_start";
using StartFunction = Result<InProcessEngine>(const ConnectOptions& options);

// Where the module is (the build tree's lib/, else lib/ beside the program's folder).
Result<std::string> ModulePath();

// Loads the module at file and answers its start function; the error names the file and the
// loader's reason.
Result<StartFunction*> Load(const std::string& file);

// engineclient::Connect whose "embedded" hosts start the module's engine, loading it then.
Result<Client> Connect(const taskgroup::Context& ctx, const ConnectOptions& options);

}  // namespace korvane::engineclient::loader
