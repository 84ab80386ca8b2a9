#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for a bounded time on
# its seed corpus; fails when a target crashes, leaks, hangs or runs out of memory.
# Usage: scripts/fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
seconds=${2:-30}

cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "fuzz: clang++-16 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
scripts/build.sh "$dir" -DKORVANE_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cxx/clang++/clang}"

work=$(mktemp -d /tmp/korvane-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS=detect_leaks=1${symbolizer:+:external_symbolizer_path=$symbolizer}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# target and its input size bound: a request body, and an ID (real ones are a few kilobytes).
status=0
for spec in graphql:4096 ids:8192; do
  target=${spec%%:*}
  max_len=${spec#*:}
  mkdir -p "$work/$target/new" "$work/$target/crash"
  echo "== fuzz $target (${seconds}s)"
  # New inputs go to a scratch folder; the seed corpus in the tree is only read.
  if ! "$dir/tests/fuzz/fuzz_$target" "$work/$target/new" "tests/fuzz/corpus/$target" \
      -dict="tests/fuzz/$target.dict" -max_total_time="$seconds" -max_len="$max_len" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target/crash/" > "$work/$target/log" 2>&1; then
    status=1
    tail -n 60 "$work/$target/log"
    for input in "$work/$target/crash/"*; do
      [ -f "$input" ] || continue
      echo "fuzz $target: failing input $(basename "$input") (base64): $(base64 -w0 "$input")"
    done
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target/log" || true
  fi
done
exit $status
