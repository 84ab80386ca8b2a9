// The hidden shell-completion request of the root command.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::cli {

inline constexpr char kCompleteCommand[] = "__complete";
inline constexpr char kCompleteNoDescCommand[] = "__completeNoDesc";

// A completion request found in the process arguments.
struct CompletionRequest {
  std::vector<std::string> args;  // the command line to complete; the last word is completed
  bool descriptions = true;       // false when asked for with __completeNoDesc
};

// Returns the request when the first positional argument (flags before it taken as the
// command-line parser sees them before it knows any flag) names the completion command.
std::optional<CompletionRequest> FindCompletionRequest(const std::vector<std::string>& args);

// The completion candidates, directive and diagnostics for a non-empty request.
struct CompletionAnswer {
  std::vector<std::string> candidates;  // "candidate\tdescription"
  int directive = 0;
  std::optional<std::string> error;  // a diagnostic for standard error; completion still answers
};

// Completes the last word of args (non-empty) for the root command called name.
CompletionAnswer Complete(const std::string& name, const std::vector<std::string>& args);

// The standard output and standard error of a completion answer.
std::string CompletionStdout(const CompletionAnswer& answer, bool descriptions);
std::string CompletionStderr(const CompletionAnswer& answer);

}  // namespace korvane::cli
