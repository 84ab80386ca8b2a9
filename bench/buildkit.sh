#!/usr/bin/env bash
# korvane through BuildKit (BUILDKIT_HOST=docker://) next to its runc worker and to docker's own
# `docker build` (plus `docker push`) on the same Docker Engine, on examples/hello against one
# local registry: cold (empty state and an empty BuildKit cache), warm (no change) and changed
# (main.go edited). Prints a table of medians over RUNS runs (default 3) and the ratios to the
# targets. Usage: bench/buildkit.sh    (as root: it starts a private dockerd)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-3}

bench/prepare.sh time bc

work=$(mktemp -d /tmp/korvane-bench-bk.XXXXXX)
registry=127.0.0.1:${BENCH_PORT:-5078}
cleanup() {
  scripts/dockerd.sh stop "$work/dockerd" || true
  scripts/registry.sh stop "$work/registry" || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/registry.sh start "$work/registry" "$registry" >/dev/null
scripts/fixtures.sh "$registry" >/dev/null
scripts/dockerd.sh start "$work/dockerd" >/dev/null
export DOCKER_HOST=unix://$work/dockerd/docker.sock
docker=/usr/bin/docker  # Debian's client, whatever else is on PATH

korvane=$root/build-bench/ci/korvane
project=$work/project
cp -r examples/hello "$project"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# An empty BuildKit cache and no images on the daemon, for a cold run of either tool.
empty_daemon() { $docker builder prune -af >/dev/null; $docker image prune -af >/dev/null; }
change=0
change_main() { change=$((change + 1)); echo "// change $change $(date +%s%N)" >> "$project/main.go"; }

# time_korvane STATE_DIR [NAME=VALUE…]: one run, seconds on stdout.
time_korvane() {
  local state=$1 t0 t1
  shift
  t0=$(now)
  (cd "$project" && env "KORVANE_REGISTRY=$registry" "KORVANE_STATE_DIR=$state" "$@" "$korvane" build golangbin \
     >/dev/null 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

# measure NAME COLD WARM: medians of cold, warm and changed runs into $work/NAME-{cold,warm,changed}.
# COLD and WARM are commands taking a run number.
measure() {
  local name=$1 cold=$2 warm=$3
  echo "$name cold..." >&2
  for i in $(seq "$runs"); do empty_daemon; $cold "$i"; done | median > "$work/$name-cold"
  echo "$name warm..." >&2
  $warm 0 >/dev/null
  for i in $(seq "$runs"); do $warm "$i"; done | median > "$work/$name-warm"
  echo "$name changed..." >&2
  for i in $(seq "$runs"); do change_main; $warm "$i"; done | median > "$work/$name-changed"
}

bk_cold() { time_korvane "$work/state-bk-cold-$1" BUILDKIT_HOST=docker://; }
bk_warm() { time_korvane "$work/state-bk" BUILDKIT_HOST=docker://; }
runc_cold() { time_korvane "$work/state-runc-cold-$1"; }
runc_warm() { time_korvane "$work/state-runc"; }

cat > "$project/Dockerfile" <<DOCKERFILE
FROM $registry/docker-proxy/library/golang AS build
WORKDIR /src
COPY . .
RUN --mount=type=cache,target=/go/pkg/mod,id=gomods go build -o dist/korvane main.go
FROM $registry/docker-proxy/library/docker:dind
COPY --from=build /src/dist/korvane /bin/korvane
ENTRYPOINT ["/bin/korvane"]
DOCKERFILE
docker_once() {
  local t0 t1 tag
  tag=$registry/brenmo/docker-bench:$(date +%s%3N)
  t0=$(now)
  # Host networking, as korvane gives its commands (and as this daemon, without a bridge, needs).
  DOCKER_BUILDKIT=1 $docker build --network host -q -t "$tag" "$project" >/dev/null
  $docker push -q "$tag" >/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

measure korvane-buildkit bk_cold bk_warm
measure docker docker_once docker_once
measure korvane-runc runc_cold runc_warm

r() { cat "$work/$1"; }
printf '\n| run (median of %d) | korvane, BuildKit | docker build | korvane, runc |\n|---|---|---|---|\n' "$runs"
for what in cold warm changed; do
  printf '| %s | %.3f s | %.3f s | %.3f s |\n' "$what" "$(r "korvane-buildkit-$what")" "$(r "docker-$what")" "$(r "korvane-runc-$what")"
done
ratio() { echo "$(r "korvane-buildkit-$1") / $(r "docker-$1")" | bc -l; }
printf '\ncold: korvane through BuildKit / docker build = %.2f (target <= 1.2)\n' "$(ratio cold)"
printf 'changed: korvane through BuildKit / docker build = %.2f (target <= 1.2)\n' "$(ratio changed)"
printf 'warm: korvane through BuildKit / docker build = %.2f (target <= 1.0)\n' "$(ratio warm)"
