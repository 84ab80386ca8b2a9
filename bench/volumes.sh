#!/usr/bin/env bash
# A cache volume through a registry, on a real module cache: the Debian Go packages' modules
# (/usr/share/gocode/src, golang-*-dev) downloaded by the Go toolchain from a file proxy into a
# module cache, then the first export, the import on an empty store and the export after one
# more module (bench/remotecache/volume_bench), against a loopback registry.
# Usage: bench/volumes.sh [BUILD_DIR]     (the build dir must hold bench/remotecache/volume_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/remotecache/volume_bench
[[ -x $bench ]] || { echo "volumes.sh: $bench is missing (build target volume_bench)" >&2; exit 1; }
[[ -d /usr/share/gocode/src ]] || { echo "volumes.sh: no /usr/share/gocode/src (apt-get install golang-golang-x-tools-dev or other golang-*-dev)" >&2; exit 1; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
registry=127.0.0.1:${BENCH_PORT:-$(free_port)}
work=$(mktemp -d /tmp/korvane-volume-bench.XXXXXX)
cleanup() {
  "$root/scripts/registry.sh" stop "$work/registry" >/dev/null || true
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/scripts/registry.sh" start "$work/registry" "$registry" >/dev/null

# A module proxy in files: every module of /usr/share/gocode/src at v1.0.0 (vN.0.0 for a major
# version N path); the list of module@version.
python3 - /usr/share/gocode/src "$work/proxy" > "$work/modules" <<'PY'
import os, re, sys, zipfile
src, proxy = sys.argv[1], sys.argv[2]
roots = {}
for d, dirs, files in os.walk(src):
    dirs[:] = [x for x in dirs if x not in (".git", "testdata")]
    if "go.mod" in files:
        m = re.search(r"^module\s+(\S+)", open(os.path.join(d, "go.mod")).read(), re.M)
        if m: roots[d] = m.group(1).strip('"')
esc = lambda p: re.sub(r"[A-Z]", lambda c: "!" + c.group(0).lower(), p)
for d, mod in sorted(roots.items(), key=lambda x: x[1]):
    major = re.search(r"(?:/|\.)v(\d+)$", mod)  # example.com/x/v2, gopkg.in/yaml.v3
    version = "v%s.0.0" % (major.group(1) if major else "1")
    out = os.path.join(proxy, esc(mod), "@v")
    os.makedirs(out, exist_ok=True)
    with zipfile.ZipFile(os.path.join(out, version + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for sub, dirs, files in os.walk(d):
            dirs[:] = sorted(x for x in dirs if x != ".git" and not os.path.exists(os.path.join(sub, x, "go.mod")))
            for f in sorted(files):
                p = os.path.join(sub, f)
                if os.path.islink(p) or not os.path.isfile(p): continue
                z.write(p, mod + "@" + version + "/" + os.path.relpath(p, d))
    open(os.path.join(out, version + ".mod"), "w").write(open(os.path.join(d, "go.mod")).read())
    open(os.path.join(out, version + ".info"), "w").write('{"Version":"%s","Time":"2024-01-02T03:04:05Z"}' % version)
    open(os.path.join(out, "list"), "w").write(version + "\n")
    print(mod + "@" + version)
PY
mapfile -t modules < "$work/modules"
last=${modules[-1]}
export GOPROXY=file://$work/proxy GOSUMDB=off GOFLAGS=-mod=mod GOTOOLCHAIN=local
mkdir -p "$work/gomods"
(cd "$work" && GOMODCACHE=$work/gomods go mod download "${modules[@]:0:${#modules[@]}-1}")
echo "module cache: $(( ${#modules[@]} - 1 )) modules, $(du -sm "$work/gomods" | cut -f1) MB, $(find "$work/gomods" -type f | wc -l) files; then $last"
"$bench" "$registry/bench/volumes" "$work/gomods" "GOMODCACHE=\$PWD go mod download $last"
