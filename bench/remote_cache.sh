#!/usr/bin/env bash
# The step cache shared through a registry, on examples/hello and on a module that imports
# net/http: engine A's cold run writing the cache (and a cold run without it), engine B's run on a
# fresh state directory after A, and a warm local run. Prints medians over RUNS runs (default 3),
# B's registry requests and bytes, and whether B fetched any layer of the golang image.
# Usage: bench/remote_cache.sh      (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-3}

bench/prepare.sh time bc

work=$(mktemp -d /tmp/korvane-bench-cache.XXXXXX)
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
registry=127.0.0.1:${BENCH_PORT:-$(free_port)}
cleanup() {
  scripts/registry.sh stop "$work/registry" || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/registry.sh start "$work/registry" "$registry" >/dev/null
scripts/fixtures.sh "$registry" >/dev/null
korvane=$root/build-bench/ci/korvane
log=$work/registry/log

# The two projects: the example, and a server on net/http (a much larger compile).
mkdir -p "$work/hello" "$work/nethttp"
cp -r examples/hello/. "$work/hello/"
cp -r examples/web/. "$work/nethttp/"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
log_lines() { wc -l < "$log"; }
# Requests and bytes the registry logged after line $1 (its access log: one line per request).
requests_since() { tail -n +"$(($1 + 1))" "$log" | grep -cE '^[^ ]+ - .*\] "[A-Z]+ /' || true; }
bytes_since() {
  tail -n +"$(($1 + 1))" "$log" | grep -E '^[^ ]+ - .*\] "[A-Z]+ /' |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /HTTP\/1\.[01]"$/) { n += $(i + 2); break } } END { print n + 0 }'
}
golang_layers=$(skopeo inspect --tls-verify=false "docker://$registry/docker-proxy/library/golang:latest" |
  python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)["Layers"]))')
busybox_layers=$(skopeo inspect --tls-verify=false "docker://$registry/docker-proxy/library/busybox:latest" |
  python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)["Layers"]))')
# Golang layers (those that are not busybox's) fetched after line $1.
golang_pulls_since() {
  local n=0 d
  for d in $golang_layers; do
    grep -qx "$d" <<<"$busybox_layers" && continue
    tail -n +"$(($1 + 1))" "$log" | grep -qE "\"GET /v2/[^ ]*/blobs/$d " && n=$((n + 1))
  done
  echo $n
}

# run PROJECT STATE [FROM TO]: one korvane run, seconds on stdout.
run() {
  local project=$1 state=$2 from=${3:-} to=${4:-} t0 t1
  t0=$(now)
  (cd "$work/$project" && KORVANE_REGISTRY=$registry KORVANE_STATE_DIR=$state KORVANE_CACHE_FROM=$from \
     KORVANE_CACHE_TO=$to "$korvane" build golangbin >/dev/null 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  if grep -q "warning: remote cache" "$work/err"; then grep "warning: remote cache" "$work/err" >&2; fi
  echo "$t1 - $t0" | bc -l
}

printf '| project (median of %d) | cold, no shared cache | A cold, writing | B after A | warm local | B / A cold | B / warm | B requests | B bytes | golang layers B pulled |\n' "$runs"
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for project in hello nethttp; do
  echo "$project..." >&2
  : > "$work/plain" ; : > "$work/a" ; : > "$work/b" ; : > "$work/warm"; : > "$work/req"; : > "$work/bytes"; : > "$work/pulls"
  for i in $(seq "$runs"); do
    repo=$registry/cache/$project-$i
    run "$project" "$work/state-plain-$project-$i" >> "$work/plain"
    run "$project" "$work/state-a-$project-$i" "$repo" "$repo" >> "$work/a"
    before=$(log_lines)
    run "$project" "$work/state-b-$project-$i" "$repo" "$repo" >> "$work/b"
    requests_since "$before" >> "$work/req"
    bytes_since "$before" >> "$work/bytes"
    golang_pulls_since "$before" >> "$work/pulls"
    run "$project" "$work/state-a-$project-$i" "$repo" "$repo" >> "$work/warm"
    rm -rf "$work/state-plain-$project-$i" "$work/state-a-$project-$i" "$work/state-b-$project-$i"
  done
  plain=$(median < "$work/plain") a=$(median < "$work/a") b=$(median < "$work/b") warm=$(median < "$work/warm")
  printf '| %s | %.2f s | %.2f s | %.2f s | %.3f s | %.2f | %.1f | %s | %s | %s |\n' "$project" "$plain" "$a" "$b" "$warm" \
    "$(echo "$b / $a" | bc -l)" "$(echo "$b / $warm" | bc -l)" "$(median < "$work/req")" "$(median < "$work/bytes")" \
    "$(sort -n "$work/pulls" | tail -1)"
  printf '%s: writing the cache, A cold / cold without it = %.2f (target <= 1.10)\n' "$project" \
    "$(echo "$a / $plain" | bc -l)" >> "$work/notes"
done
echo
cat "$work/notes"
echo "targets: B <= 0.2x A's cold time, B <= 3x a warm local run, no golang layer pulled by B"
