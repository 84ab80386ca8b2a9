#!/usr/bin/env bash
# Engine request benchmarks: 1,000 cacheVolume ID requests over the embedded in-memory connection
# and over the daemon's socket, and a fully cached exec read. As root.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/prepare.sh
work=$(mktemp -d /tmp/korvane-bench-engine.XXXXXX)
registry=127.0.0.1:${BENCH_PORT:-5078}
daemon=""
cleanup() {
  if [[ -n "$daemon" ]]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  scripts/registry.sh stop "$work/registry" || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/registry.sh start "$work/registry" "$registry" >/dev/null
scripts/fixtures.sh "$registry" >/dev/null
bench=build-bench/bench/engine/engine_bench
export KORVANE_STATE_DIR=$work/state DAGGER_WORKDIR=$work
echo "embedded, in-memory connection:"
env -u DAGGER_HOST "$bench" requests 1000
env -u DAGGER_HOST "$bench" cached-exec "$registry" 200
build-bench/tools/korvane-engine/korvane-engine --socket "$work/engine.sock" --state "$work/state" >/dev/null 2>&1 &
daemon=$!
for _ in $(seq 100); do [[ -S "$work/engine.sock" ]] && break; sleep 0.1; done
echo "daemon, Unix socket:"
DAGGER_HOST=unix://$work/engine.sock "$bench" requests 1000
DAGGER_HOST=unix://$work/engine.sock "$bench" cached-exec "$registry" 200
