#!/usr/bin/env bash
# The warm path of korvane on examples/hello against one local registry: registry requests per
# warm run (from the registry's access log), the process start-up (dynamic loader statistics,
# libraries loaded by `--help` and by warm runs in process and through the daemon, `--help` time),
# warm runs in process and through the daemon, peak RSS of korvane cold / warm / changed, and the
# daemon's RSS over many warm runs.
# Usage: bench/warm.sh      (as root; RUNS warm runs, default 10; DAEMON_RUNS, default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-10}
daemon_runs=${DAEMON_RUNS:-100}

bench/prepare.sh time bc
korvane=$root/build-bench/ci/korvane
engine=$root/build-bench/tools/korvane-engine/korvane-engine

work=$(mktemp -d /tmp/korvane-warm.XXXXXX)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
registry=127.0.0.1:$port
daemon_pid=""
cleanup() {
  if [[ -n "$daemon_pid" ]]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  scripts/registry.sh stop "$work/registry" || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/registry.sh start "$work/registry" "$registry" >/dev/null
scripts/fixtures.sh "$registry" >/dev/null
project=$work/project
cp -r examples/hello "$project"
export KORVANE_REGISTRY=$registry SOURCE_DATE_EPOCH=1700000000

now() { date +%s%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# The registry's access log has one line per request: "... "METHOD /path HTTP/1.1" ...".
registry_requests() { grep -cE '^[^ ]+ - .*\] "[A-Z]+ /' "$work/registry/log" || true; }
registry_lines() { grep -oE '\] "[A-Z]+ /[^ ]*' "$work/registry/log" | sed 's/^\] "//' | tail -n +"$1"; }

# run_korvane [ENV...]: one run in the project, exec'd directly; milliseconds on stdout.
run_korvane() {
  (cd "$project" && t0=$EPOCHREALTIME && env "$@" "$korvane" build golangbin >/dev/null 2>"$work/err" &&
   t1=$EPOCHREALTIME && echo "($t1 - $t0) * 1000" | bc -l) || { cat "$work/err" >&2; exit 1; }
}
# rss_korvane LABEL [ENV...]: one run under /usr/bin/time; its peak RSS (kB) appended to $work/rss-LABEL.
rss_korvane() {
  local label=$1
  shift
  (cd "$project" && env "$@" /usr/bin/time -f %M -o "$work/rss.one" "$korvane" build golangbin \
     >/dev/null 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
  cat "$work/rss.one" >> "$work/rss-$label"
}
change=0
change_main() { change=$((change + 1)); echo "// change $change $(date +%s%N)" >> "$project/main.go"; }
max_of() { sort -g "$1" | tail -1; }

state=$work/state
echo "cold..." >&2
t0=$EPOCHREALTIME
rss_korvane cold KORVANE_STATE_DIR="$state"
cold=$(echo "($EPOCHREALTIME - $t0) * 1000" | bc -l)
echo "warm (in process)..." >&2
first=$(($(registry_requests) + 1))
for i in $(seq "$runs"); do
  before=$(registry_requests)
  run_korvane KORVANE_STATE_DIR="$state"
  echo $(($(registry_requests) - before)) >> "$work/warm-requests"
  if ((i == 1)); then registry_lines "$first" > "$work/warm-request-lines"; fi
done > "$work/warm-ms"
rss_korvane warm KORVANE_STATE_DIR="$state"
echo "changed..." >&2
for i in $(seq 3); do
  change_main
  t0=$EPOCHREALTIME
  rss_korvane changed KORVANE_STATE_DIR="$state"
  echo "($EPOCHREALTIME - $t0) * 1000" | bc -l
done > "$work/changed-ms"

echo "start-up..." >&2
for i in $(seq 20); do t0=$(now); "$korvane" --help >/dev/null 2>&1 || true; t1=$(now); echo $(((t1 - t0) / 1000)); done |
  median > "$work/help-us"
# Shared objects the dynamic loader opens (LD_DEBUG=files): the program's own, and for the embedded
# connector the engine's module with the libraries it brings.
count_loaded() { grep -oE 'file=[^ ]+' | sort -u | wc -l; }
help_libraries=$(LD_DEBUG=files "$korvane" --help 2>&1 >/dev/null | count_loaded)
loaded_by_run() { (cd "$project" && env "$@" LD_DEBUG=files "$korvane" build golangbin 2>&1 >/dev/null) | count_loaded; }
in_process_libraries=$(loaded_by_run KORVANE_STATE_DIR="$state")
loader=$(LD_DEBUG=statistics "$korvane" --help 2>&1 >/dev/null | grep -E 'total startup time|relocations|objects' | sed 's/^ *[0-9]*: *//' || true)
perf_line=""
if command -v perf >/dev/null; then
  # The fastest of 30, which a busy machine disturbs least.
  perf_line=$(for i in $(seq 30); do
    perf stat -x, -e task-clock "$korvane" --help 2>&1 >/dev/null | grep task-clock | cut -d, -f1
  done | sort -g | head -1 || true)
fi

echo "daemon..." >&2
socket=$work/engine.sock
KORVANE_STATE_DIR=$state "$engine" --socket "$socket" >"$work/daemon-log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do [[ -S "$socket" ]] && break; sleep 0.05; done
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
run_korvane DAGGER_HOST="unix://$socket" >/dev/null  # the daemon's first sight of the images
daemon_rss_before=$(rss_of "$daemon_pid")
for i in $(seq "$daemon_runs"); do run_korvane DAGGER_HOST="unix://$socket"; done > "$work/daemon-ms"
rss_korvane daemon DAGGER_HOST="unix://$socket"
daemon_libraries=$(loaded_by_run DAGGER_HOST="unix://$socket")
daemon_rss_after=$(rss_of "$daemon_pid")

printf '\n| measure | value |\n|---|---|\n'
# "median / fastest" of a file of milliseconds.
spread() { printf '%.1f ms / %.1f ms' "$(median < "$1")" "$(sort -g "$1" | head -1)"; }
printf '| cold run | %.0f ms |\n' "$cold"
printf '| warm run, in process (median / fastest of %d) | %s |\n' "$runs" "$(spread "$work/warm-ms")"
printf '| changed run (median / fastest of 3) | %s |\n' "$(spread "$work/changed-ms")"
printf '| warm run, through the daemon (median / fastest of %d) | %s |\n' "$daemon_runs" "$(spread "$work/daemon-ms")"
printf '| registry requests per warm run (median) | %s (target <= 3) |\n' "$(median < "$work/warm-requests")"
printf '| korvane --help (median of 20) | %s us |\n' "$(cat "$work/help-us")"
if [[ -n "$perf_line" ]]; then printf '| korvane --help task-clock, fastest of 30 (perf stat) | %s ms |\n' "$perf_line"; fi
printf '| shared libraries loaded: --help / warm run through the daemon / in process | %d / %d / %d |\n' \
  "$help_libraries" "$daemon_libraries" "$in_process_libraries"
for label in cold warm changed daemon; do
  printf '| peak RSS of korvane, %s | %d MB (target <= 64 MB) |\n' "$label" "$(($(max_of "$work/rss-$label") / 1024))"
done
printf '| daemon RSS before / after %d warm runs | %d MB / %d MB |\n' "$daemon_runs" \
  "$((daemon_rss_before / 1024))" "$((daemon_rss_after / 1024))"
printf '\nrequests of the first warm run:\n'
sed 's/^/  /' "$work/warm-request-lines"
printf '\ndynamic loader (korvane --help):\n'
printf "  %s\n" "${loader//$'\n'/$'\n  '}"
