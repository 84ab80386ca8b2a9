#!/usr/bin/env bash
# What every benchmark needs first: the project's packages, the extra Debian packages named as
# arguments (installed when missing), and the Release build in build-bench/.
# Usage: bench/prepare.sh [PACKAGE...]      (as root; run from anywhere)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
