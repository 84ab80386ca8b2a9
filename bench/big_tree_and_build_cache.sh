#!/usr/bin/env bash
# Two costs of a change, measured by hand (not by CI):
# 1. A big work tree: host snapshots of a generated 1 GB, 20,000-file tree (first, unchanged,
#    one file changed), their times and the bytes each adds to the state (bench/snapshot).
# 2. Go's build cache: a one-line change in the main.go of bench/fleet (a server with real module
#    dependencies, served by bench/goproxy.py on loopback, 50 ms a request) built by korvane with
#    KORVANE_GO_BUILD_CACHE=1 (and without it), by docker BuildKit with cache mounts for both
#    GOMODCACHE and GOCACHE (when scripts/dockerd.sh can start a dockerd), and on the host with a
#    warm GOMODCACHE and GOCACHE plus a skopeo push of one layer on the base. Each tool is primed
#    once, then the tools take turns, RUNS times (default 5); only their own commands are timed.
# Prints medians. Usage: bench/big_tree_and_build_cache.sh [--no-docker] [--no-big-tree] [--no-build-cache]
#                                                          (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-5}
with_docker=1 with_tree=1 with_build_cache=1
for arg in "$@"; do
  case $arg in
    --no-docker) with_docker=0 ;;
    --no-big-tree) with_tree=0 ;;
    --no-build-cache) with_build_cache=0 ;;
    *) echo "usage: $0 [--no-docker] [--no-big-tree] [--no-build-cache]" >&2; exit 2 ;;
  esac
done

# shellcheck source-path=SCRIPTDIR source=fleet/fleet.sh
source bench/fleet/fleet.sh
extra=(bc "${fleet_packages[@]}")
((with_docker)) && extra+=(docker.io)
[[ -n "${SKIP_PREPARE:-}" ]] || bench/prepare.sh "${extra[@]}"

work=$(mktemp -d /tmp/korvane-bench-change.XXXXXX)
registry=127.0.0.1:${BENCH_PORT:-5078}
cleanup() {
  cd "$root"
  if ((with_docker)); then scripts/dockerd.sh stop "$work/docker" >/dev/null 2>&1 || true; fi
  scripts/registry.sh stop "$work/registry" || true
  fleet_stop
  rm -rf "$work"
}
trap cleanup EXIT

if ((with_tree)); then
  echo "big tree: 20,000 files, 1 GB..." >&2
  build-bench/bench/snapshot/snapshot_bench --files 20000 --mb 1024 --runs "$runs" --dir "$work" --snapshots-only |
    grep -E '^(tree|tar|cold|unchanged|one file|new bytes)'
fi
((with_build_cache)) || exit 0

scripts/registry.sh start "$work/registry" "$registry" >/dev/null
scripts/fixtures.sh "$registry" >/dev/null
export KORVANE_REGISTRY=$registry
korvane=$root/build-bench/ci/korvane
fleet_setup "$work" 50
project=$work/fleet
skopeo copy --quiet --src-tls-verify=false "docker://$registry/docker-proxy/library/docker:dind" "oci:$work/base:dind"

if ((with_docker)); then
  if scripts/dockerd.sh start "$work/docker" >/dev/null 2>&1; then
    export DOCKER_HOST=unix://$work/docker/docker.sock DOCKER_BUILDKIT=1
    # What experienced BuildKit users write: both of Go's caches in cache mounts.
    cat > "$work/Dockerfile" <<DOCKERFILE
FROM $registry/docker-proxy/library/golang AS build
ARG GOPROXY GOSUMDB
WORKDIR /src
COPY . .
RUN --mount=type=cache,target=/cache --mount=type=cache,target=/root/.cache/go-build \
    GOMODCACHE=/cache CGO_ENABLED=0 go build -o dist/korvane main.go
FROM $registry/docker-proxy/library/docker:dind
COPY --from=build /src/dist/korvane /bin/korvane
ENTRYPOINT ["/bin/korvane"]
DOCKERFILE
  else
    echo "no dockerd (scripts/dockerd.sh start failed): docker left out" >&2
    with_docker=0
  fi
fi

time_it() {  # NAME COMMAND...: appends the seconds the command took to $work/NAME.time
  local name=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  t1=$EPOCHREALTIME
  echo "$t1 - $t0" | bc -l >> "$work/$name.time"
}
korvane_cached() { (cd "$project" && KORVANE_GO_BUILD_CACHE=1 KORVANE_STATE_DIR=$work/state-cached "$korvane" build golangbin); }
korvane_plain() { (cd "$project" && KORVANE_STATE_DIR=$work/state-plain "$korvane" build golangbin); }
docker_build() {
  local tag=$registry/brenmo/docker-web:$1
  /usr/bin/docker build -q --network=host --build-arg GOPROXY --build-arg GOSUMDB -f "$work/Dockerfile" -t "$tag" "$project" &&
    /usr/bin/docker push -q "$tag"
}
host_build() {
  local out=$work/host
  rm -rf "$out" && mkdir -p "$out/root/bin"
  (cd "$project" && GOMODCACHE=$work/gomods GOCACHE=$work/gocache CGO_ENABLED=0 go build -o "$out/root/bin/korvane" main.go) &&
    python3 "$root/bench/add_layer.py" "$work/base" "$out/root" "$out/layout" /bin/korvane &&
    skopeo copy --quiet --dest-tls-verify=false "oci:$out/layout:latest" "docker://$registry/brenmo/host-web:$1"
}
change=0
change_main() { change=$((change + 1)); echo "// change $change $EPOCHREALTIME" >> "$project/main.go"; }

echo "build cache: priming..." >&2
time_it prime korvane_cached
time_it prime korvane_plain
if ((with_docker)); then time_it prime docker_build 0; fi
time_it prime host_build 0
echo "build cache: one-line changes..." >&2
read -r -a proxy_before < <(fleet_requests)
for run in $(seq "$runs"); do
  change_main; time_it cached korvane_cached
  change_main; time_it plain korvane_plain
  if ((with_docker)); then change_main; time_it docker docker_build "$run"; fi
  change_main; time_it host host_build "$run"
done

median() { sort -g "$1" | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
range_of() { sort -g "$1" | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f-%.2f s", lo, hi}'; }
cached=$(median "$work/cached.time") plain=$(median "$work/plain.time") host=$(median "$work/host.time")
printf '\none-line change in bench/fleet, median of %d runs (fastest-slowest):\n' "$runs"
printf '  korvane, KORVANE_GO_BUILD_CACHE=1   %6.2f s (%s)\n' "$cached" "$(range_of "$work/cached.time")"
printf '  korvane, without it                 %6.2f s (%s)\n' "$plain" "$(range_of "$work/plain.time")"
if ((with_docker)); then
  docker=$(median "$work/docker.time")
  printf '  docker, GOMODCACHE + GOCACHE mounts %6.2f s (%s)   korvane / docker = %.2fx (target <= 0.8x)\n' "$docker" \
    "$(range_of "$work/docker.time")" "$(echo "$cached / $docker" | bc -l)"
fi
printf '  host, warm GOCACHE, and a push      %6.2f s (%s)   korvane / host = %.2fx\n' "$host" "$(range_of "$work/host.time")" \
  "$(echo "$cached / $host" | bc -l)"
read -r -a proxy_after < <(fleet_requests)
printf 'module proxy requests during the changed runs: %d (%d zips)\n' "$((proxy_after[0] - proxy_before[0]))" \
  "$((proxy_after[1] - proxy_before[1]))"
