# shellcheck shell=bash
# The benchmarks' project with real module dependencies (bench/fleet: cobra, logrus, uuid,
# x/text, yaml.v3 and what they need, from Debian's golang-*-dev packages), served by
# bench/goproxy.py on loopback with a delay per request. Sourced by the scripts in bench/.
#   fleet_setup WORK DELAY_MS   lays out the proxy in WORK/goproxy, starts it, writes the project
#                               (go.mod with its requirements, go.sum) to WORK/fleet and exports
#                               GOPROXY and GOSUMDB=off for every tool that follows
#   fleet_requests              requests the proxy answered so far, and how many were .zip downloads
#   fleet_stop                  stops the proxy
fleet_modules=(github.com/spf13/cobra github.com/sirupsen/logrus github.com/google/uuid golang.org/x/text gopkg.in/yaml.v3)
# shellcheck disable=SC2034 # for the scripts that source this one
fleet_packages=(golang-github-spf13-cobra-dev golang-github-sirupsen-logrus-dev golang-github-google-uuid-dev
  golang-golang-x-text-dev golang-gopkg-yaml.v3-dev golang-golang-x-sys-dev)

fleet_setup() {
  local work=$1 delay=$2 here port
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  python3 "$here/../goproxy.py" layout "$work/goproxy" "${fleet_modules[@]}" > "$work/goproxy.txt"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  fleet_count=$work/goproxy.count
  python3 "$here/../goproxy.py" serve "$work/goproxy" "$port" "$delay" "$fleet_count" 2> "$work/goproxy.log" &
  fleet_pid=$!
  for _ in $(seq 50); do [[ -s $fleet_count ]] && break; sleep 0.1; done
  export GOPROXY=http://127.0.0.1:$port GOSUMDB=off
  mkdir -p "$work/fleet"
  cp "$here/main.go" "$here/go.mod" "$work/fleet/"
  grep '^require ' "$work/goproxy.txt" >> "$work/fleet/go.mod"
  # go.sum and the indirect requirements, as a developer's `go mod tidy` leaves them (-e: the
  # tests of some dependencies import modules that no package here has).
  (cd "$work/fleet" && GOFLAGS=-mod=mod GOMODCACHE=$work/tidy-mods GOCACHE=$work/tidy-cache go mod tidy -e 2>/dev/null)
  GOMODCACHE=$work/tidy-mods go clean -modcache
  rm -rf "$work/tidy-cache"
}

fleet_requests() { cat "$fleet_count"; }

fleet_stop() { [[ -z ${fleet_pid:-} ]] || kill "$fleet_pid" 2>/dev/null || true; }
