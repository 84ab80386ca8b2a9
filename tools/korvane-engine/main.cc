// korvane-engine: the korvane engine as a daemon, serving its API on a Unix socket until told to stop.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "engine/engine.h"
#include "tools/korvane-engine/cache.h"
#include "tools/korvane-engine/handed_sockets.h"
#include "tools/korvane-engine/prune.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: korvane-engine --socket PATH [--state DIR] [--max-connections N] [--idle-timeout SECONDS]\n"
    "       korvane-engine prune [--state DIR] [--all]   (see korvane-engine prune --help)\n"
    "       korvane-engine cache prune --repo REPOSITORY --older-than DURATION\n"
    "\n"
    "Serves the korvane engine's API on the Unix socket PATH, created with mode 0600, until SIGTERM\n"
    "or SIGINT; then requests in progress are answered, the socket is removed and the engine exits.\n"
    "Progress goes to standard output. Clients reach it with DAGGER_HOST=unix://PATH; each gets its\n"
    "own DAGGER_WORKDIR, else its current directory, as the host directory, and its DAGGER_CONFIG,\n"
    "else <workdir>/dagger.json, read with the client's rights; the daemon's DAGGER_WORKDIR and\n"
    "DAGGER_CONFIG are defaults for clients that set none.\n"
    "Started by systemd with sockets handed over (LISTEN_FDS, LISTEN_PID), it serves those as well,\n"
    "and --socket may be left out.\n"
    "\n"
    "Flags:\n"
    "  --socket PATH   the Unix socket to serve on (required unless sockets are handed over)\n"
    "  --state DIR     the engine's state directory (default: $KORVANE_STATE_DIR, else\n"
    "                  $XDG_DATA_HOME/korvane, else ~/.local/share/korvane)\n"
    "  --max-connections N\n"
    "                  connections served at once; more are answered 503 and closed\n"
    "                  (default 256, at most half the open-file limit)\n"
    "  --idle-timeout SECONDS\n"
    "                  close a connection that sends nothing for this long while none of its\n"
    "                  requests is being worked on; 0: never (default 60)\n"
    "  -h, --help      show this help\n";

// The two counts stay unset when their flags are absent, and are passed to the engine that way.
struct Flags {
  std::string socket;
  std::string state;
  std::optional<unsigned> max_connections;
  std::optional<unsigned> idle_timeout;
  bool help = false;
};

// A whole decimal number from min to 1,000,000.
korvane::Result<std::optional<unsigned>> ParseCount(std::string_view flag, const std::string& text, unsigned min) {
  // ParseFlags refuses an empty value for a flag, so empty text here can only mean that the flag
  // was not given.
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "60s" yields 60 with end at
  // the "s" and is refused by the end check. A sign, a leading space or a number too big for
  // unsigned sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > 1000000) {
    return korvane::Failf("flag {} needs a whole number from {} to 1000000, not {:?}", flag, min, text);
  }
  return value;
}

// Takes both "--flag value" and "--flag=value"; the last of repeated flags wins. Help does not
// stop the parsing: it only lifts the need for --socket, so an unknown flag beside --help is still
// an error.
korvane::Result<Flags> ParseFlags(int argc, char** argv, bool sockets_handed_over) {
  Flags flags;
  std::string max_connections, idle_timeout;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      flags.help = true;
      continue;
    }
    std::string* target = nullptr;
    // Without a "=" find gives npos and the name is the whole argument. Only the first "=" splits:
    // "--state=/a=b" gives the name "--state" and the value "/a=b".
    std::string_view name = arg.substr(0, arg.find('='));
    if (name == "--socket") target = &flags.socket;
    if (name == "--state") target = &flags.state;
    if (name == "--max-connections") target = &max_connections;
    if (name == "--idle-timeout") target = &idle_timeout;
    if (target == nullptr) {
      if (arg.starts_with("-")) return korvane::Failf("unknown flag: {}", arg);
      return korvane::Failf("unexpected argument: {}", arg);
    }
    // A name shorter than the argument means there was a "=", so the value is in this argument and
    // the next one is left alone.
    if (name.size() < arg.size()) {
      *target = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      *target = argv[++i];
    } else {
      return korvane::Failf("flag needs an argument: {}", name);
    }
    // Catches "--state=" as well as an empty next argument. ParseCount depends on this to tell an
    // absent flag from an empty one.
    if (target->empty()) return korvane::Failf("flag {} needs a non-empty value", name);
  }
  if (!flags.help && flags.socket.empty() && !sockets_handed_over) return korvane::Fail("--socket PATH is required");
  auto connections = ParseCount("--max-connections", max_connections, 1);
  if (!connections) return Forward(connections);
  flags.max_connections = *connections;
  // The minimum is 0 here, unlike for connections, because 0 is a valid setting that turns the
  // timeout off.
  auto timeout = ParseCount("--idle-timeout", idle_timeout, 0);
  if (!timeout) return Forward(timeout);
  flags.idle_timeout = *timeout;
  return flags;
}

// SIGTERM and SIGINT each write a byte here; the main thread waits for it. A handler (reset after
// its first signal, so a second one ends the process at once) rather than a blocked signal mask,
// because a blocked mask would be inherited by every command the engine starts.
int signal_pipe[2] = {-1, -1};

// Runs in the middle of whatever the thread was doing, so it may only make async-signal-safe calls
// such as write. errno is put back because the interrupted code may be about to read it.
void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Exec resets a caught signal to its default action but leaves an ignored one ignored, which is
// why this empty function exists.
void OnBrokenPipe(int) {}

// A reader of standard output that goes away must not end the daemon: SIGPIPE gets a handler that
// does nothing (writes fail with EPIPE instead), not SIG_IGN, which commands would inherit.
bool CatchStopSignals() {
  // The pipe must exist before the handlers are installed, since OnSignal writes to it.
  // Close-on-exec keeps both ends out of the commands the engine starts.
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // The reset is per signal: SIGTERM followed by SIGINT runs the handler twice, and only a repeat
  // of the same signal takes the default action.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction pipe_action {};
  pipe_action.sa_handler = OnBrokenPipe;
  // No SA_RESETHAND here: the handler has to outlast the first broken pipe.
  pipe_action.sa_flags = SA_RESTART;
  sigemptyset(&pipe_action.sa_mask);
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
         sigaction(SIGPIPE, &pipe_action, nullptr) == 0;
}

// The pipe holds its byte until it is read, so a signal that came before this call makes it return
// at once. A read cut short by another signal is tried again.
void WaitForStopSignal() {
  char byte;
  while (read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

// Errors are reported as one line on standard error.
int Die(std::string message) {
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  korvane::WriteAll(2, "korvane-engine: " + message + "\n");
  return 1;
}

}  // namespace

// The subcommands branch off before the handed-over sockets are taken or any signal handler is
// set, so those steps concern the daemon alone.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "prune") return korvane::tool::RunPrune(argc - 1, argv + 1);
  if (argc > 1 && std::string_view(argv[1]) == "cache") return korvane::tool::RunCache(argc - 1, argv + 1);
  // Comes before the flags because --socket may be left out only if at least one socket was handed
  // over, and before the engine starts because changing the environment is not thread-safe.
  auto handed = korvane::tool::TakeHandedSockets();
  if (!handed) return Die(handed.error().message);
  auto flags = ParseFlags(argc, argv, !handed->empty());
  if (!flags) {
    korvane::WriteAll(2, "korvane-engine: " + flags.error().message + "\n" + std::string(kUsage));
    return 2;
  }
  if (flags->help) {
    korvane::WriteAll(1, kUsage);
    return 0;
  }
  // Installed before the engine starts, so that a first stop signal during startup waits in the
  // pipe and leads to an orderly shutdown instead of killing the process halfway.
  if (!CatchStopSignals()) return Die(fmt::format("cannot catch signals: {}", strerror(errno)));

  auto engine = korvane::engine::Engine::Start(korvane::engine::Options{
      .client_workdirs = true,
      .log_output = 1,
      .state_dir = flags->state,
      .max_connections = flags->max_connections,
      .idle_timeout_seconds = flags->idle_timeout});
  if (!engine) return Die(engine.error().message);
  for (const auto& socket : *handed) {
    // One socket that cannot be served ends the whole daemon. The engine is shut down first, as
    // earlier sockets in the list may already be in service.
    if (auto serving = (*engine)->ServeListener(socket.fd); !serving) {
      (*engine)->Shutdown();
      return Die(fmt::format("the socket handed over as descriptor {} ({}): {}", socket.fd, socket.name,
                             serving.error().message));
    }
    korvane::WriteAll(2, fmt::format("korvane-engine: serving on {} (handed over as descriptor {})\n", socket.name,
                                     socket.fd));
  }
  // Served in addition to any handed-over sockets; without those, ParseFlags has made sure that a
  // path is given.
  if (!flags->socket.empty()) {
    if (auto listening = (*engine)->ListenUnix(flags->socket); !listening) {
      (*engine)->Shutdown();
      return Die(listening.error().message);
    }
    korvane::WriteAll(2, fmt::format("korvane-engine: serving on {}\n", flags->socket));
  }

  // The calls that serve the sockets have returned by now, so this wait is what keeps the process
  // running.
  WaitForStopSignal();
  (*engine)->Shutdown();
  return 0;
}
