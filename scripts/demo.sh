#!/usr/bin/env bash
# The main job on a fresh Debian machine, as root: install what is needed, build korvane, start a
# local registry seeded with the base images, build and publish examples/hello with the embedded
# engine, then pull the published image back and run it with runc.
# Settings: DEMO_REGISTRY (default 127.0.0.1:5000), DEMO_DIR (default /tmp/korvane-demo).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
scripts/build.sh build

registry=${DEMO_REGISTRY:-127.0.0.1:5000}
work=${DEMO_DIR:-/tmp/korvane-demo}
mkdir -p "$work"
trap 'scripts/registry.sh stop "$work/registry" || true' EXIT
scripts/registry.sh start "$work/registry" "$registry"
scripts/fixtures.sh "$registry"

echo "== korvane build golangbin in examples/hello (registry $registry)"
(cd examples/hello && KORVANE_REGISTRY=$registry KORVANE_STATE_DIR=$work/state "$root/build/ci/korvane" build golangbin)

tag=$(skopeo list-tags --tls-verify=false "docker://$registry/brenmo/korvane" |
  python3 -c 'import json,sys; print(max(json.load(sys.stdin)["Tags"], key=int))')
image=$registry/brenmo/korvane:$tag
echo "== published $image"

echo "== pulling it back and running it"
rm -rf "$work/image" "$work/bundle"
skopeo copy --quiet --src-tls-verify=false "docker://$image" "oci:$work/image:demo"
mkdir -p "$work/bundle/rootfs"
python3 - "$work/image" "$work/bundle" <<'PY'
import json, os, subprocess, sys
layout, bundle = sys.argv[1], sys.argv[2]
def blob(digest):
    return os.path.join(layout, "blobs", *digest.split(":", 1))
index = json.load(open(os.path.join(layout, "index.json")))
manifest = json.load(open(blob(index["manifests"][0]["digest"])))
config = json.load(open(blob(manifest["config"]["digest"])))
rootfs = os.path.join(bundle, "rootfs")
for layer in manifest["layers"]:
    # --no-overwrite-dir and a fresh folder: enough for the demo's own, whiteout-free image.
    subprocess.run(["tar", "-xzf", blob(layer["digest"]), "-C", rootfs, "--no-same-owner"], check=True)
subprocess.run(["runc", "spec", "--bundle", bundle], check=True)
spec_path = os.path.join(bundle, "config.json")
spec = json.load(open(spec_path))
cfg = config.get("config", {})
spec["process"]["terminal"] = False
spec["process"]["args"] = (cfg.get("Entrypoint") or []) + ["from the demo"]
spec["process"]["env"] = cfg.get("Env") or spec["process"]["env"]
json.dump(spec, open(spec_path, "w"))
PY
runc run --bundle "$work/bundle" "korvane-demo-$$" </dev/null
