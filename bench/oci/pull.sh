#!/usr/bin/env bash
# Pull of an image with one ~100 MB layer from a loopback registry: korvane's registry client
# against `skopeo copy docker://… oci:…`, side by side, best of RUNS (default 3) each, with the
# peak RSS of each puller. Target: korvane ≤ 1.2× skopeo's time, peak RSS ≤ 64 MB.
# Usage: bench/oci/pull.sh [BUILD_DIR]     (the build dir must hold bench/oci/oci_pull_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bench=$build/bench/oci/oci_pull_bench
[[ -x $bench ]] || { echo "pull.sh: $bench is missing (build target oci_pull_bench)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "pull.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
runs=${RUNS:-3}
registry=127.0.0.1:${BENCH_OCI_PORT:-5177}
work=$(mktemp -d /tmp/korvane-oci-bench.XXXXXX)
trap '"$root/scripts/registry.sh" stop "$work/registry" >/dev/null || true; rm -rf "$work"' EXIT

"$root/scripts/registry.sh" start "$work/registry" "$registry" >/dev/null

# One layer of ~100 MB: random blocks interleaved with text, so gzip has some work to do.
mkdir -p "$work/root"
python3 - "$work/root/data" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    for i in range(1000):
        f.write(os.urandom(96 * 1024))
        f.write((b"korvane bench line %d\n" % i) * 1400)
PY
tar -C "$work/root" --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - data | gzip -n -1 > "$work/layer.tar.gz"
cat > "$work/plan.json" <<PLAN
{"images": [{"tag": "big", "layers": ["$work/layer.tar.gz"],
             "config": {"architecture": "amd64", "os": "linux", "config": {"Cmd": ["sh"]}}}]}
PLAN
python3 "$root/scripts/fixtures/layout.py" "$work/layout" "$work/plan.json"
skopeo copy --quiet --preserve-digests --dest-tls-verify=false "oci:$work/layout:big" "docker://$registry/bench/big:latest"
size=$(find "$work/layout/blobs/sha256" -type f -printf '%s\n' | sort -n | tail -n 1)

# Best wall time and peak RSS (MB) of a command, from GNU time.
measure() {
  local best="" rss="" t r
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    read -r t r < "$work/time"
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    if [[ -z $rss ]] || ((r > rss)); then rss=$r; fi
  done
  echo "$best $((rss / 1024))"
}

read -r ours ours_rss < <(measure "$bench" "$registry/bench/big:latest" "$work/out")
read -r theirs theirs_rss < <(measure skopeo copy --quiet --src-tls-verify=false \
  "docker://$registry/bench/big:latest" "oci:$work/out:big")
printf 'pull of one %.1f MB layer from %s, best of %d\n' "$(awk "BEGIN{print $size/1e6}")" "$registry" "$runs"
printf '  korvane  %6.2f s   peak RSS %4d MB\n' "$ours" "$ours_rss"
printf '  skopeo   %6.2f s   peak RSS %4d MB\n' "$theirs" "$theirs_rss"
awk "BEGIN{r = $ours / $theirs; printf \"  ratio    %6.2f   (target <= 1.20) %s\n\", r, (r <= 1.2 ? \"ok\" : \"MISSED\")}"
awk "BEGIN{printf \"  RSS      %s (target <= 64 MB)\n\", ($ours_rss <= 64 ? \"ok\" : \"MISSED\")}"
