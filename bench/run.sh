#!/usr/bin/env bash
# korvane against its peers on examples/hello, side by side in one run on one local registry:
# korvane cold / warm / changed, the floor (host go build with a fresh build cache plus a skopeo
# push of one layer on the base), and docker BuildKit (Debian's docker.io on a private socket).
# Prints a table of medians over RUNS runs (default 3) and the ratios to the targets.
# Usage: bench/run.sh [--no-docker]      (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-3}
with_docker=1
[[ "${1:-}" == --no-docker ]] && with_docker=0

scripts/install-deps.sh
extra=(time bc)
((with_docker)) && extra+=(docker.io iptables)
missing=()
for p in "${extra[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p"); done
((${#missing[@]} == 0)) || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null

work=$(mktemp -d /tmp/korvane-bench.XXXXXX)
registry=127.0.0.1:${BENCH_PORT:-5077}
dockerd_pid=""
cleanup() {
  [[ -n "$dockerd_pid" ]] && kill "$dockerd_pid" 2>/dev/null && wait "$dockerd_pid" 2>/dev/null || true
  scripts/registry.sh stop "$work/registry" || true
  umount -R "$work/docker" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/registry.sh start "$work/registry" "$registry" >/dev/null
scripts/fixtures.sh "$registry" >/dev/null

korvane=$root/build-bench/ci/korvane
project=$work/project
cp -r examples/hello "$project"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
declare -A result
rss_max=0

# time_korvane STATE_DIR: one run, seconds on stdout; peak RSS kept in rss_max (kB).
time_korvane() {
  local state=$1 t0 t1 rss
  t0=$(now)
  (cd "$project" && KORVANE_REGISTRY=$registry KORVANE_STATE_DIR=$state \
     /usr/bin/time -f %M -o "$work/rss" "$korvane" build golangbin >/dev/null 2>"$work/err") ||
     { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  rss=$(cat "$work/rss")
  ((rss > rss_max)) && rss_max=$rss
  echo "$t1 - $t0" | bc -l
}

change=0
change_main() { change=$((change + 1)); echo "// change $change $(date +%s%N)" >> "$project/main.go"; }

echo "korvane cold..." >&2
for i in $(seq "$runs"); do time_korvane "$work/state-cold-$i"; done | median > "$work/cold"
echo "korvane warm..." >&2
time_korvane "$work/state" >/dev/null
# Requests the registry has logged so far (its access log has one line per request).
registry_requests() { grep -cE '^[^ ]+ - .*\] "[A-Z]+ /' "$work/registry/log" || true; }
for i in $(seq "$runs"); do
  before=$(registry_requests)
  time_korvane "$work/state"
  echo $(($(registry_requests) - before)) >> "$work/warm-requests"
done | median > "$work/warm"
echo "korvane changed..." >&2
for i in $(seq "$runs"); do change_main; time_korvane "$work/state"; done | median > "$work/changed"

# The floor: what a change must cost at least — a fresh-cache compile and a push of one layer.
echo "floor..." >&2
skopeo copy --quiet --src-tls-verify=false "docker://$registry/docker-proxy/library/docker:dind" "oci:$work/base:dind"
floor_once() {
  local t0 t1 out=$work/floor-$1
  rm -rf "$out" && mkdir -p "$out/root/bin"
  change_main
  t0=$(now)
  (cd "$project" && GOCACHE=$(mktemp -d "$work/gocache.XXXX") CGO_ENABLED=0 go build -o "$out/root/bin/korvane" main.go)
  python3 "$root/bench/add_layer.py" "$work/base" "$out/root" "$out/layout" /bin/korvane
  skopeo copy --quiet --dest-tls-verify=false "oci:$out/layout:latest" "docker://$registry/brenmo/floor:$1"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
for i in $(seq "$runs"); do floor_once "$i"; done | median > "$work/floor"

if ((with_docker)); then
  echo "docker BuildKit..." >&2
  mkdir -p "$work/docker"
  dockerd --data-root "$work/docker/data" --exec-root "$work/docker/exec" --pidfile "$work/docker/pid" \
    -H "unix://$work/docker/sock" --insecure-registry "$registry" --iptables=false --ip-masq=false \
    >"$work/docker/log" 2>&1 &
  dockerd_pid=$!
  export DOCKER_HOST=unix://$work/docker/sock DOCKER_BUILDKIT=1
  for _ in $(seq 100); do /usr/bin/docker version >/dev/null 2>&1 && break; sleep 0.2; done
  cat > "$project/Dockerfile" <<DOCKERFILE
FROM $registry/docker-proxy/library/golang AS build
WORKDIR /src
COPY . .
RUN --mount=type=cache,target=/cache GOMODCACHE=/cache go build -o dist/korvane main.go
FROM $registry/docker-proxy/library/docker:dind
COPY --from=build /src/dist/korvane /bin/korvane
ENTRYPOINT ["/bin/korvane"]
DOCKERFILE
  docker_once() {
    local t0 t1 tag=$registry/brenmo/docker-bench:$(date +%s%3N)
    t0=$(now)
    /usr/bin/docker build -q -t "$tag" "$project" >/dev/null
    /usr/bin/docker push -q "$tag" >/dev/null
    t1=$(now)
    echo "$t1 - $t0" | bc -l
  }
  for i in $(seq "$runs"); do /usr/bin/docker builder prune -af >/dev/null; /usr/bin/docker image prune -af >/dev/null; docker_once; done | median > "$work/docker-cold"
  docker_once >/dev/null
  for i in $(seq "$runs"); do docker_once; done | median > "$work/docker-warm"
  for i in $(seq "$runs"); do change_main; docker_once; done | median > "$work/docker-changed"
fi

cold=$(cat "$work/cold") warm=$(cat "$work/warm") changed=$(cat "$work/changed") floor=$(cat "$work/floor")
printf '\n| run (median of %d) | korvane | floor | docker BuildKit |\n|---|---|---|---|\n' "$runs"
if ((with_docker)); then
  dcold=$(cat "$work/docker-cold") dwarm=$(cat "$work/docker-warm") dchanged=$(cat "$work/docker-changed")
  printf '| cold | %.2f s | | %.2f s |\n| warm | %.3f s | | %.3f s |\n| changed | %.2f s | %.2f s | %.2f s |\n' \
    "$cold" "$dcold" "$warm" "$dwarm" "$changed" "$floor" "$dchanged"
  printf '\nwarm: docker / korvane = %.1fx (target >= 5x)\n' "$(echo "$dwarm / $warm" | bc -l)"
  printf 'cold: korvane / docker = %.2f (target <= 0.6)\n' "$(echo "$cold / $dcold" | bc -l)"
else
  printf '| cold | %.2f s | | |\n| warm | %.3f s | | |\n| changed | %.2f s | %.2f s | |\n' "$cold" "$warm" "$changed" "$floor"
fi
printf 'changed: korvane / floor = %.2f (target <= 1.1)\n' "$(echo "$changed / $floor" | bc -l)"
printf 'warm: registry requests per run = %s (target <= 3)\n' "$(median < "$work/warm-requests")"
printf 'peak RSS of korvane: %d MB (target <= 100 MB)\n' "$((rss_max / 1024))"
