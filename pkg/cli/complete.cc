#include "pkg/cli/complete.h"

#include <string_view>

#include <fmt/format.h>

#include "pkg/cli/flags.h"

namespace korvane::cli {
namespace {

constexpr int kDirectiveError = 1;
constexpr int kDirectiveNoSpace = 2;
constexpr int kDirectiveNoFileComp = 4;
constexpr int kDirectiveFilterFileExt = 8;
constexpr int kDirectiveFilterDirs = 16;
constexpr int kDirectiveKeepOrder = 32;
constexpr int kDirectiveMax = 64;

bool IsCompleteWord(std::string_view s) { return s == kCompleteCommand || s == kCompleteNoDescCommand; }

bool Contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Before the flags are known every flag is taken to need a value, so "--x" and "-x" (without
// "=") hide the argument after them.
bool TakesNextArgument(std::string_view s) {
  if (Contains(s, '=')) return false;
  return s.starts_with("--") || (s.size() == 2 && s[0] == '-');
}

// The positional words of args as seen before the flags are known.
std::vector<std::string> StripFlags(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (TakesNextArgument(s)) {
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// args without the first positional occurrence of word.
std::vector<std::string> WithoutFirst(const std::vector<std::string>& args, const std::string& word) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (TakesNextArgument(s)) {
      ++i;
      continue;
    }
    if (!s.starts_with("-") && s == word) {
      std::vector<std::string> rest(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return rest;
    }
  }
  return args;
}

bool IsFlagArg(std::string_view s) {
  return (s.size() >= 3 && s.starts_with("--")) || (s.size() >= 2 && s[0] == '-' && s[1] != '-');
}

std::string GoList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string DirectiveName(int d) {
  if (d < 0 || d >= kDirectiveMax) return fmt::format("ERROR: unexpected ShellCompDirective value: {}", d);
  std::string out;
  auto add = [&](int bit, std::string_view name) {
    if (!(d & bit)) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(kDirectiveError, "ShellCompDirectiveError");
  add(kDirectiveNoSpace, "ShellCompDirectiveNoSpace");
  add(kDirectiveNoFileComp, "ShellCompDirectiveNoFileComp");
  add(kDirectiveFilterFileExt, "ShellCompDirectiveFilterFileExt");
  add(kDirectiveFilterDirs, "ShellCompDirectiveFilterDirs");
  add(kDirectiveKeepOrder, "ShellCompDirectiveKeepOrder");
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// The flag a word names: "help" or its shorthand "h".
bool NamesHelpFlag(std::string_view name) { return name == "help" || name == "h"; }

// The word to complete and the arguments to parse, once it is known whether the word is a
// flag's value ("--help=x", "-h=x") or follows a flag that might take it.
struct Word {
  std::vector<std::string> args;
  std::string text;
  bool flag_value = false;                // text is the help flag's value
  std::optional<std::string> unknown_flag;  // the flag it would be the value of is unknown
};

Word ClassifyWord(const std::vector<std::string>& args, const std::string& last) {
  Word w{args, last};
  std::string flag_name;
  bool with_equal = false;
  if (!last.empty() && last[0] == '-') {
    size_t eq = last.find('=');
    if (eq == std::string::npos) return w;  // a flag name being typed
    flag_name = last.starts_with("--") ? last.substr(2, eq - 2) : last.substr(eq - 1, 1);
    w.text = last.substr(eq + 1);
    with_equal = true;
  }
  if (flag_name.empty() && !args.empty() && IsFlagArg(args.back()) && !Contains(args.back(), '=')) {
    const std::string& prev = args.back();
    flag_name = prev.starts_with("--") ? prev.substr(2) : prev.substr(prev.size() - 1);
    w.args.pop_back();
  }
  if (flag_name.empty()) return w;
  if (!NamesHelpFlag(flag_name)) return Word{args, last, false, flag_name};
  if (!with_equal) return Word{args, w.text};  // a boolean never takes the next word
  w.flag_value = true;
  return w;
}

}  // namespace

std::optional<CompletionRequest> FindCompletionRequest(const std::vector<std::string>& args) {
  std::vector<std::string> words = StripFlags(args);
  if (words.empty() || !IsCompleteWord(words[0])) return std::nullopt;
  return CompletionRequest{WithoutFirst(args, words[0]), words[0] != kCompleteNoDescCommand};
}

CompletionAnswer Complete(const std::string& name, const std::vector<std::string>& request) {
  CompletionAnswer answer;
  const Word w = ClassifyWord({request.begin(), request.end() - 1}, request.back());
  const std::vector<std::string>& flag_args = w.args;
  const std::string& word = w.text;

  // Once "--" has been given, parsing the arguments with one more "--" counts an extra
  // positional argument, and flags are no longer completed.
  std::vector<std::string> dashed = flag_args;
  dashed.push_back("--");
  const size_t dashed_count = ParseFlags(dashed).args.size();
  FlagParse parsed = ParseFlags(flag_args);
  if (parsed.error) {
    answer.error = fmt::format("Error while parsing flags from args {}: {}", GoList(flag_args), *parsed.error);
    return answer;
  }
  const bool flag_completion = dashed_count <= parsed.args.size();
  if (w.unknown_flag && flag_completion) {
    answer.error = fmt::format("Subcommand '{}' does not support flag '{}'", name, *w.unknown_flag);
    return answer;
  }
  if (parsed.help_changed) {
    answer.directive = kDirectiveNoFileComp;
    return answer;
  }
  if (!w.flag_value && flag_completion && !word.empty() && word[0] == '-' && !Contains(word, '=')) {
    const std::string description = "help for " + name;
    if (std::string_view("--help").starts_with(word)) answer.candidates.push_back("--help\t" + description);
    if (std::string_view("-h").starts_with(word)) answer.candidates.push_back("-h\t" + description);
    answer.directive = kDirectiveNoFileComp;
    return answer;
  }
  return answer;  // nothing to offer: the shell's default completion
}

std::string CompletionStdout(const CompletionAnswer& answer, bool descriptions) {
  std::string out;
  for (std::string_view c : answer.candidates) {
    if (!descriptions) c = c.substr(0, c.find('\t'));
    c = c.substr(0, c.find('\n'));
    out += TrimSpace(c);
    out.push_back('\n');
  }
  out += fmt::format(":{}\n", answer.directive);
  return out;
}

std::string CompletionStderr(const CompletionAnswer& answer) {
  std::string err;
  if (answer.error) err = fmt::format("[Debug] [Error] {}\n", *answer.error);
  err += fmt::format("Completion ended with directive: {}\n", DirectiveName(answer.directive));
  return err;
}

}  // namespace korvane::cli
