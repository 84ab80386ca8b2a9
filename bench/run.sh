#!/usr/bin/env bash
# korvane against its peers, side by side on one local registry, for two modules: examples/hello
# (fmt only) and examples/web (net/http). Three scenarios: cold (empty state), warm (no change),
# changed (main.go edited). In each scenario the pipelines take turns run by run: korvane, the
# floor (changed only: host go build with a fresh build cache plus a skopeo push of one layer on
# the base) and docker BuildKit (Debian's docker.io on a private socket). Only each tool's own
# commands are timed; clean-ups, change edits and log counting happen between the timed parts.
# Prints per module a table of medians over RUNS runs (default 3), the registry requests of each
# run (from the registry's access log), korvane's peak RSS per scenario and the ratios to the
# targets. Usage: bench/run.sh [--no-docker]      (as root; RUNS=5 bench/run.sh for more runs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-3}
with_docker=1
[[ "${1:-}" == --no-docker ]] && with_docker=0
modules=(hello web)

extra=(time bc)
((with_docker)) && extra+=(docker.io iptables)
bench/prepare.sh "${extra[@]}"

work=$(mktemp -d /tmp/korvane-bench.XXXXXX)
registry=127.0.0.1:${BENCH_PORT:-5077}
dockerd_pid=""
cleanup() {
  cd "$root"
  if [[ -n "$dockerd_pid" ]]; then kill "$dockerd_pid" 2>/dev/null || true; wait "$dockerd_pid" 2>/dev/null || true; fi
  scripts/registry.sh stop "$work/registry" || true
  umount -R "$work/docker" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/registry.sh start "$work/registry" "$registry" >/dev/null
scripts/fixtures.sh "$registry" >/dev/null
korvane=$root/build-bench/ci/korvane
export KORVANE_REGISTRY=$registry

# The floor's base, fetched once before anything is timed.
skopeo copy --quiet --src-tls-verify=false "docker://$registry/docker-proxy/library/docker:dind" "oci:$work/base:dind"

if ((with_docker)); then
  mkdir -p "$work/docker"
  dockerd --data-root "$work/docker/data" --exec-root "$work/docker/exec" --pidfile "$work/docker/pid" \
    -H "unix://$work/docker/sock" --insecure-registry "$registry" --iptables=false --ip-masq=false --bridge=none \
    >"$work/docker/log" 2>&1 &
  dockerd_pid=$!
  # No bridge of its own (another daemon on the machine may own docker0); builds use the host's
  # network, as korvane's containers do.
  export DOCKER_HOST=unix://$work/docker/sock DOCKER_BUILDKIT=1
  for _ in $(seq 100); do /usr/bin/docker version >/dev/null 2>&1 && break; sleep 0.2; done
  /usr/bin/docker version >/dev/null || { tail "$work/docker/log" >&2; exit 1; }
  # Kept outside the build context, so that korvane and docker see the same files.
  cat > "$work/Dockerfile" <<DOCKERFILE
FROM $registry/docker-proxy/library/golang AS build
WORKDIR /src
COPY . .
RUN --mount=type=cache,target=/cache GOMODCACHE=/cache go build -o dist/korvane main.go
FROM $registry/docker-proxy/library/docker:dind
COPY --from=build /src/dist/korvane /bin/korvane
ENTRYPOINT ["/bin/korvane"]
DOCKERFILE
fi

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
maximum() { sort -g | tail -n 1; }
# Requests the registry has logged so far (its access log has one line per request).
registry_requests() { grep -cE '^[^ ]+ - .*\] "[A-Z]+ /' "$work/registry/log" || true; }

# Each timed run appends its seconds to $work/<module>-<scenario>-<tool>.time and its registry
# requests to ….requests; korvane's also its peak RSS (kB) to ….rss.
record() {
  local name=$1 t0=$2 t1=$3 before=$4
  echo "$t1 - $t0" | bc -l >> "$work/$name.time"
  echo $(($(registry_requests) - before)) >> "$work/$name.requests"
}

# run_korvane NAME STATE_DIR: one korvane build of the module's project, in the project.
run_korvane() {
  local name=$1 state=$2 before t0 t1
  before=$(registry_requests)
  cd "$project"
  rm -f "$work/rss.own"
  t0=$EPOCHREALTIME
  KORVANE_STATE_DIR=$state /usr/bin/time -v -o "$work/time-v" "$korvane" build golangbin >/dev/null 2>"$work/err" &
  local timed=$!
  # korvane's own peak: /usr/bin/time's figure also counts the containers' processes it waited for.
  "$root/bench/peak_rss.py" "$timed" "$work/rss.own" &
  local watcher=$!
  wait "$timed" || { cat "$work/err" >&2; exit 1; }
  t1=$EPOCHREALTIME
  wait "$watcher" || true
  cd "$root"
  record "$name" "$t0" "$t1" "$before"
  # A short run (a warm one) starts no container, so time's figure is korvane's own; the watcher,
  # which reads every few milliseconds, could miss the last of so short a run.
  if [[ -s "$work/rss.own" ]] && (($(echo "$t1 - $t0 > 0.5" | bc -l))); then
    cat "$work/rss.own"
  else
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time-v"
  fi >> "$work/$name.rss"
}

# run_floor NAME: a fresh-cache compile and a push of one layer on the base.
run_floor() {
  local name=$1 out=$work/floor before t0 t1 gocache
  rm -rf "$out" && mkdir -p "$out/root/bin"
  gocache=$(mktemp -d "$work/gocache.XXXX")
  before=$(registry_requests)
  cd "$project"
  t0=$EPOCHREALTIME
  GOCACHE=$gocache CGO_ENABLED=0 go build -o "$out/root/bin/korvane" main.go
  python3 "$root/bench/add_layer.py" "$work/base" "$out/root" "$out/layout" /bin/korvane
  skopeo copy --quiet --dest-tls-verify=false "oci:$out/layout:latest" "docker://$registry/brenmo/floor-$module:$run"
  t1=$EPOCHREALTIME
  cd "$root"
  record "$name" "$t0" "$t1" "$before"
  rm -rf "$gocache" "$out"
}

# run_docker NAME: a BuildKit build of the project and a push.
run_docker() {
  local name=$1 tag=$registry/brenmo/docker-$module:$run before t0 t1
  before=$(registry_requests)
  t0=$EPOCHREALTIME
  /usr/bin/docker build -q --network=host -f "$work/Dockerfile" -t "$tag" "$project" >/dev/null
  /usr/bin/docker push -q "$tag" >/dev/null
  t1=$EPOCHREALTIME
  record "$name" "$t0" "$t1" "$before"
}
docker_forget() { /usr/bin/docker builder prune -af >/dev/null; /usr/bin/docker image prune -af >/dev/null; }

change=0
change_main() { change=$((change + 1)); echo "// change $change $EPOCHREALTIME" >> "$project/main.go"; }

run=0
for module in "${modules[@]}"; do
  project=$work/project-$module
  cp -r "examples/$module" "$project"
  state=$work/state-$module

  echo "$module: cold..." >&2
  for _ in $(seq "$runs"); do
    run=$((run + 1))
    run_korvane "$module-cold-korvane" "$work/state-cold"
    rm -rf "$work/state-cold"
    if ((with_docker)); then docker_forget; run=$((run + 1)); run_docker "$module-cold-docker"; fi
  done

  echo "$module: warm..." >&2
  run=$((run + 1)); run_korvane "$module-prime" "$state"
  if ((with_docker)); then run=$((run + 1)); run_docker "$module-prime"; fi
  for _ in $(seq "$runs"); do
    run=$((run + 1)); run_korvane "$module-warm-korvane" "$state"
    if ((with_docker)); then run=$((run + 1)); run_docker "$module-warm-docker"; fi
  done

  echo "$module: changed..." >&2
  for _ in $(seq "$runs"); do
    change_main; run=$((run + 1)); run_korvane "$module-changed-korvane" "$state"
    change_main; run=$((run + 1)); run_floor "$module-changed-floor"
    if ((with_docker)); then change_main; run=$((run + 1)); run_docker "$module-changed-docker"; fi
  done
  rm -rf "$state"
done

# value MODULE SCENARIO TOOL [time|requests|rss]: the median (the maximum for rss), or empty.
value() {
  local f=$work/$1-$2-$3.${4:-time}
  [[ -s "$f" ]] || return 0
  if [[ ${4:-time} == rss ]]; then maximum < "$f"; else median < "$f"; fi
}
# shellcheck disable=SC2059  # the format is the caller's
cell() { if [[ -n "$2" ]]; then printf "$1" "$2"; fi; }
verdict() { (($(echo "$1" | bc -l))) && echo ok || echo MISSED; }

for module in "${modules[@]}"; do
  printf '\n%s (examples/%s), median of %d runs:\n\n' "$module" "$module" "$runs"
  printf '| run | korvane | floor | docker BuildKit | requests (korvane / floor / docker) | korvane peak RSS |\n'
  printf '|---|---|---|---|---|---|\n'
  for scenario in cold warm changed; do
    fmt='%.2f s'
    [[ $scenario == warm ]] && fmt='%.3f s'
    printf '| %s | %s | %s | %s | %s / %s / %s | %s |\n' "$scenario" \
      "$(cell "$fmt" "$(value "$module" "$scenario" korvane)")" \
      "$(cell "$fmt" "$(value "$module" "$scenario" floor)")" \
      "$(cell "$fmt" "$(value "$module" "$scenario" docker)")" \
      "$(value "$module" "$scenario" korvane requests)" "$(value "$module" "$scenario" floor requests)" \
      "$(value "$module" "$scenario" docker requests)" \
      "$(cell '%d MB' "$(($(value "$module" "$scenario" korvane rss) / 1024))")"
  done
  cold=$(value "$module" cold korvane) warm=$(value "$module" warm korvane)
  changed=$(value "$module" changed korvane) floor=$(value "$module" changed floor)
  requests=$(value "$module" warm korvane requests)
  echo
  if ((with_docker)); then
    dcold=$(value "$module" cold docker) dwarm=$(value "$module" warm docker)
    speedup=$(echo "$dwarm / $warm" | bc -l)
    printf 'warm: docker / korvane = %.1fx with %s requests (target >= 15x, <= 3 requests): %s\n' "$speedup" \
      "$requests" "$(verdict "$speedup >= 15 && $requests <= 3")"
    ratio=$(echo "$cold / $dcold" | bc -l)
    printf 'cold: korvane / docker = %.2f (target <= 0.4): %s\n' "$ratio" "$(verdict "$ratio <= 0.4")"
  else
    printf 'warm: %s requests (target <= 3): %s\n' "$requests" "$(verdict "$requests <= 3")"
  fi
  gap=$(echo "$cold - $changed" | bc -l)
  printf 'cold - changed = %.2f s (target <= 1.0 s): %s\n' "$gap" "$(verdict "$gap <= 1.0")"
  ratio=$(echo "$changed / $floor" | bc -l)
  printf 'changed: korvane / floor = %.3f (target <= 1.0): %s\n' "$ratio" "$(verdict "$ratio <= 1.0")"
done
