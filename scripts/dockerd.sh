#!/usr/bin/env bash
# Starts or stops a private Docker Engine (Debian's dockerd, with its own containerd) on a Unix
# socket, for the tests of the BuildKit client. Nothing is shared with a system dockerd: socket,
# data, exec root, pid file and log all live under DIR. No bridge and no iptables rules are made.
# Usage: scripts/dockerd.sh start DIR    (the socket is DIR/docker.sock)
#        scripts/dockerd.sh stop DIR
set -euo pipefail

die() { echo "dockerd.sh: $*" >&2; exit 1; }

# shellcheck source-path=SCRIPTDIR source=daemon.sh
source "$(dirname "$0")/daemon.sh"

stop() {
  local dir=$1
  stop_daemon "$dir" 15
  # Whatever the daemon left mounted under DIR goes too, so DIR can be removed.
  local mounts
  mounts=$(awk -v d="$(readlink -f "$dir")/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  local m
  for m in $mounts; do umount -l "$m" 2>/dev/null || true; done
}

start() {
  local dir=$1
  [[ -x /usr/sbin/dockerd ]] || die "/usr/sbin/dockerd is missing (apt-get install docker.io)"
  [[ $(id -u) -eq 0 ]] || die "dockerd needs root"
  mkdir -p "$dir/data" "$dir/exec"
  stop "$dir"
  local sock=$dir/docker.sock
  : > "$dir/log"
  setsid /usr/sbin/dockerd --iptables=false --ip6tables=false --bridge=none \
    --data-root "$dir/data" --exec-root "$dir/exec" --pidfile "$dir/pid.dockerd" \
    --host "unix://$sock" >>"$dir/log" 2>&1 < /dev/null &
  echo $! > "$dir/pid"
  for _ in $(seq 300); do
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      tail -n 20 "$dir/log" >&2
      die "dockerd exited at start (log: $dir/log)"
    fi
    if [[ $(curl -s -m 2 --unix-socket "$sock" http://docker/_ping || true) == OK ]]; then
      echo "dockerd on unix://$sock ready (data: $dir)"
      return 0
    fi
    sleep 0.1
  done
  stop "$dir"
  tail -n 20 "$dir/log" >&2
  die "dockerd on unix://$sock did not answer /_ping within 30 s (log: $dir/log)"
}

case ${1:-} in
  start) (($# == 2)) || die "usage: dockerd.sh start DIR"; start "$2" ;;
  stop) (($# == 2)) || die "usage: dockerd.sh stop DIR"; stop "$2" ;;
  *) die "usage: dockerd.sh start DIR | stop DIR" ;;
esac
