#!/usr/bin/env bash
# A fresh CI runner: an empty state directory on a machine whose registry holds the shared cache
# (KORVANE_CACHE_TO of an earlier cold run, read with KORVANE_CACHE_FROM), building bench/fleet (a
# server with real module dependencies, served by bench/goproxy.py on loopback with DELAY_MS per
# request, default 50, as a remote proxy would answer) for (a) the unchanged source and (b) a
# one-line change in main.go. Next to it: the warm machine that made the cache doing the same, and
# docker BuildKit on a fresh docker state (a new dockerd data directory) using --cache-from the
# image an earlier docker build pushed with its inline cache (the Dockerfile keeps GOMODCACHE and
# GOCACHE in cache mounts). Every korvane run has KORVANE_GO_BUILD_CACHE=1 (GO_BUILD_CACHE=0 turns
# it off). Each round uses a new cache repository, state and docker state; only the builds are
# timed. Prints medians of RUNS rounds (default 3): time, requests to the module proxy (zip
# downloads among them) and GETs of the golang image's blobs (its config, its layers) from the
# registry's access log.
# Usage: bench/fresh_runner.sh [--no-docker]      (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-3}
delay=${DELAY_MS:-50}
build_cache=${GO_BUILD_CACHE:-1}
with_docker=1
for arg in "$@"; do
  case $arg in
    --no-docker) with_docker=0 ;;
    *) echo "usage: $0 [--no-docker]" >&2; exit 2 ;;
  esac
done

# shellcheck source-path=SCRIPTDIR source=fleet/fleet.sh
source bench/fleet/fleet.sh
extra=(bc "${fleet_packages[@]}")
((with_docker)) && extra+=(docker.io)
[[ -n "${SKIP_PREPARE:-}" ]] || bench/prepare.sh "${extra[@]}"

work=$(mktemp -d /tmp/korvane-bench-fresh.XXXXXX)
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
registry=127.0.0.1:${BENCH_PORT:-$(free_port)}
docker_dir=""
cleanup() {
  cd "$root"
  [[ -z $docker_dir ]] || scripts/dockerd.sh stop "$docker_dir" >/dev/null 2>&1 || true
  scripts/registry.sh stop "$work/registry" || true
  fleet_stop
  rm -rf "$work"
}
trap cleanup EXIT
scripts/registry.sh start "$work/registry" "$registry" >/dev/null
scripts/fixtures.sh "$registry" >/dev/null
export KORVANE_REGISTRY=$registry
korvane=$root/build-bench/ci/korvane
log=$work/registry/log
fleet_setup "$work" "$delay"
project=$work/fleet
cp -r "$project" "$work/fleet-clean"

# The golang image's config and layers, and the dind image's layers (which the golang image
# shares in part: those are not the build image's own).
blob_list() {
  skopeo inspect --raw --tls-verify=false "docker://$registry/docker-proxy/library/$1" |
    python3 -c 'import json,sys; m = json.load(sys.stdin); print(m["config"]["digest"]); print("\n".join(l["digest"] for l in m["layers"]))'
}
golang_blobs=$(blob_list golang:latest)
golang_config=$(head -n 1 <<<"$golang_blobs")
dind_blobs=$(blob_list docker:dind)
log_lines() { wc -l < "$log"; }
# "CONFIG LAYERS": GETs of the golang image's config and of its own layers after log line $1.
golang_gets_since() {
  local since config=0 layers=0 d n
  since=$(tail -n +"$(($1 + 1))" "$log" | grep -oE '"GET /v2/[^ ]*/blobs/sha256:[0-9a-f]{64} ' || true)
  for d in $golang_blobs; do
    n=$(grep -c "/blobs/$d " <<<"$since" || true)
    if [[ $d == "$golang_config" ]]; then
      config=$((config + n))
    elif ! grep -qx "$d" <<<"$dind_blobs"; then
      layers=$((layers + n))
    fi
  done
  echo "$config $layers"
}

now() { date +%s.%N; }
# Requests the registry logged after line $1 (its access log: one line per request).
requests_since() { tail -n +"$(($1 + 1))" "$log" | grep -cE '^[^ ]+ - .*\] "[A-Z]+ /' || true; }
# measure NAME COMMAND...: runs the command and appends "SECONDS PROXY_REQUESTS PROXY_ZIPS
# CONFIG_GETS LAYER_GETS REGISTRY_REQUESTS" to $work/NAME.
measure() {
  local name=$1 t0 t1 before p0 p1
  shift
  before=$(log_lines)
  read -r -a p0 < <(fleet_requests)
  t0=$(now)
  "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  read -r -a p1 < <(fleet_requests)
  if grep -q "warning: remote cache" "$work/err"; then grep "warning: remote cache" "$work/err" >&2; fi
  echo "$(echo "$t1 - $t0" | bc -l) $((p1[0] - p0[0])) $((p1[1] - p0[1])) $(golang_gets_since "$before") $(requests_since "$before")" >> "$work/$name"
  # LOG_DIR=DIR keeps each run's progress display (the time of every step) as DIR/NAME.ROUND.
  if [[ -n ${LOG_DIR:-} ]]; then mkdir -p "$LOG_DIR" && cat "$work/err" "$work/out" > "$LOG_DIR/$name.$(wc -l < "$work/$name")"; fi
}
# korvane STATE [FROM] [TO]: one build of the project.
korvane() {
  (cd "$project" && KORVANE_STATE_DIR=$1 KORVANE_CACHE_FROM=${2:-} KORVANE_CACHE_TO=${3:-} \
     KORVANE_GO_BUILD_CACHE=$build_cache "$korvane" build golangbin)
}
change_main() { echo "// change $1 $EPOCHREALTIME" >> "$project/main.go"; }

if ((with_docker)); then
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
fi
# fresh_docker N: a dockerd with a new data directory (the one before is stopped and removed).
fresh_docker() {
  if [[ -n $docker_dir ]]; then
    scripts/dockerd.sh stop "$docker_dir" >/dev/null 2>&1 || true
    rm -rf "$docker_dir"
  fi
  docker_dir=$work/docker-$1
  scripts/dockerd.sh start "$docker_dir" >/dev/null
  export DOCKER_HOST=unix://$docker_dir/docker.sock DOCKER_BUILDKIT=1
}
# docker_build TAG [CACHE_FROM]: a build and push; the image carries its inline cache.
docker_build() {
  local tag=$registry/brenmo/fleet-docker:$1 from=()
  [[ -z ${2:-} ]] || from=(--cache-from "$registry/brenmo/fleet-docker:$2")
  /usr/bin/docker build -q --network=host --build-arg GOPROXY --build-arg GOSUMDB --build-arg BUILDKIT_INLINE_CACHE=1 \
    "${from[@]}" -f "$work/Dockerfile" -t "$tag" "$project" && /usr/bin/docker push -q "$tag"
}

for round in $(seq "$runs"); do
  echo "round $round of $runs..." >&2
  rm -rf "$project" && cp -r "$work/fleet-clean" "$project"
  change_main "base $round"
  repo=$registry/cache/fleet-$round
  warm=$work/state-warm-$round
  measure cold korvane "$warm" "" "$repo"          # the earlier run: cold, writing the cache
  measure fresh-a korvane "$work/state-a-$round" "$repo"
  measure warm-a korvane "$warm"
  if ((with_docker)); then
    fresh_docker "$round-cold"
    measure docker-cold docker_build "cold-$round"
    fresh_docker "$round-a"
    measure docker-a docker_build "a-$round" "cold-$round"
  fi
  change_main "one $round"
  measure fresh-b korvane "$work/state-b-$round" "$repo"
  measure warm-b korvane "$warm"
  if ((with_docker)); then
    fresh_docker "$round-b"
    measure docker-b docker_build "b-$round" "cold-$round"
  fi
  rm -rf "$warm" "$work/state-a-$round" "$work/state-b-$round"
done

# median FILE COLUMN
median() { awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
row() {  # NAME LABEL
  [[ -s $work/$1 ]] || return 0
  printf '| %s | %.3f s | %s (%s zips) | %s | %s | %s |\n' "$2" "$(median "$work/$1" 1)" "$(median "$work/$1" 2)" \
    "$(median "$work/$1" 3)" "$(median "$work/$1" 4)" "$(median "$work/$1" 5)" "$(median "$work/$1" 6)"
}
printf '\nbench/fleet, medians of %d rounds, module proxy delay %s ms, KORVANE_GO_BUILD_CACHE=%s:\n\n' "$runs" "$delay" "$build_cache"
echo '| run | time | module proxy requests | golang config GETs | golang layer GETs | registry requests |'
echo '|---|---|---|---|---|---|'
row cold "korvane cold (empty state, writing the cache)"
row fresh-a "(a) korvane, fresh runner, unchanged"
row warm-a "(a) korvane, warm machine, unchanged"
row docker-cold "docker cold (fresh docker state, pushing its inline cache)"
row docker-a "(a) docker, fresh docker state, --cache-from, unchanged"
row fresh-b "(b) korvane, fresh runner, one-line change"
row warm-b "(b) korvane, warm machine, one-line change"
row docker-b "(b) docker, fresh docker state, --cache-from, one-line change"
echo
cold=$(median "$work/cold" 1) fa=$(median "$work/fresh-a" 1) fb=$(median "$work/fresh-b" 1) wb=$(median "$work/warm-b" 1)
printf '(a) fresh / cold = %.3fx (target <= 0.05x)' "$(echo "$fa / $cold" | bc -l)"
if ((with_docker)); then printf ', fresh / docker = %.2fx (target < 1)' "$(echo "$fa / $(median "$work/docker-a" 1)" | bc -l)"; fi
printf '; golang blobs fetched: %s config, %s layers (target 0)\n' "$(median "$work/fresh-a" 4)" "$(median "$work/fresh-a" 5)"
printf '(b) fresh / warm = %.2fx (target <= 1.2x); module proxy requests %s (target 0)\n' "$(echo "$fb / $wb" | bc -l)" \
  "$(median "$work/fresh-b" 2)"
