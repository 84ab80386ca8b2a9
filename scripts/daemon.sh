# shellcheck shell=bash
# Shared by the scripts that start test daemons (sourced, not run): stopping the process whose
# pid is in DIR/pid.
# Usage: stop_daemon DIR [SECONDS]   (TERM, then KILL after SECONDS, default 5)
stop_daemon() {
  local dir=$1 seconds=${2:-5}
  [[ -f "$dir/pid" ]] || return 0
  local pid
  pid=$(cat "$dir/pid")
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq $((seconds * 10))); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid"
}
