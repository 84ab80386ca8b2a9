#include "pkg/cli/custom.h"

#include <unistd.h>

#include <fmt/format.h>

#include "pkg/cli/complete.h"
#include "pkg/cli/flags.h"

namespace korvane::cli {
namespace {

// A command's name is the first word of its usage text.
std::string FirstWord(const std::string& use) { return use.substr(0, use.find(' ')); }

std::string RootUsage(const std::string& use) {
  std::string line = use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return fmt::format("Usage:\n  {}\n\nFlags:\n{}\n", line, HelpFlagUsage(FirstWord(use)));
}

// Reports err on standard error followed by the usage text and an empty line; returns it.
korvane::Result<void> Report(korvane::Error err, const std::string& usage) {
  WriteAll(STDERR_FILENO, fmt::format("Error: {}\n{}\n", err.message, usage));
  return std::unexpected(std::move(err));
}

// A completion request without a word to complete is a usage error of the root command.
korvane::Result<void> RunCompletion(const std::string& root_name, const CompletionRequest& request,
                                    const std::string& usage) {
  if (request.args.empty()) {
    return Report(korvane::Error{"requires at least 1 arg(s), only received 0"}, usage);
  }
  CompletionAnswer answer = Complete(root_name, request.args);
  WriteAll(STDOUT_FILENO, CompletionStdout(answer, request.descriptions));
  WriteAll(STDERR_FILENO, CompletionStderr(answer));
  return {};
}

}  // namespace

korvane::Result<void> NewCustomGoBuild(const std::string& command, RunFunc runf,
                                       const std::vector<std::string>& args) {
  const std::string use = fmt::format("korvane build {}", command);
  const std::string name = FirstWord(use);
  const std::string usage = RootUsage(use);
  if (std::optional<CompletionRequest> request = FindCompletionRequest(args)) {
    return RunCompletion(name, *request, usage);
  }
  FlagParse parsed = ParseFlags(args);
  if (parsed.error) return Report(korvane::Error{*parsed.error}, usage);
  if (parsed.help) {
    WriteAll(STDOUT_FILENO, usage);
    return {};
  }
  if (!runf) return Report(korvane::Error{fmt::format("command \"{}\" has no run function", name)}, usage);
  korvane::Result<void> result = runf(taskgroup::Context::Background());
  if (!result) return Report(std::move(result.error()), usage);
  return {};
}

}  // namespace korvane::cli
