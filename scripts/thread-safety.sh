#!/usr/bin/env bash
# Checks the locking of the product sources with clang's thread-safety analysis: every member
# marked KORVANE_GUARDED_BY must be touched with its mutex held. Compiles nothing; a CMake
# configure with clang gives the flags of each source, and clang parses each in syntax-only mode.
# Usage: scripts/thread-safety.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tsa}
cxx=${KORVANE_TSA_CXX:-clang++-16}

# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full;
# clang 16 implements what it needs but still announces the older level.
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cxx/++/}" \
  -DKORVANE_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wthread-safety -Werror=thread-safety" \
  >/dev/null
# The sources include the protobuf and gRPC code the build generates: run protoc alone (building
# the generated files through ninja would first compile the libraries they link).
mapfile -t generated < <(ninja -C "$dir" -t targets all | sed -n 's/^\([^/].*\.pb\.h\): .*/\1/p')
for header in "${generated[@]}"; do
  ninja -C "$dir" -t commands -s "$header"
done | sort -u | (cd "$dir" && bash -e)

# One syntax-only command a line for each product source (not tests, benchmarks or generated code).
python3 - "$dir/compile_commands.json" "$PWD" >"$dir/tsa-commands" <<'PY'
import json, os, shlex, sys
root = sys.argv[2] + "/"
product = ("base/", "digest/", "goformat/", "taskgroup/", "stavik/", "engine/", "engineclient/", "pkg/", "ci/", "tools/")
for entry in json.load(open(sys.argv[1])):
    rel = os.path.relpath(entry["file"], sys.argv[2])
    if not rel.startswith(product):
        continue
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c":
            continue
        out.append(a)
    out[-1:-1] = ["-fsyntax-only"]
    print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(out))
PY
count=$(wc -l <"$dir/tsa-commands")
echo "thread-safety analysis of $count sources"
# Every source is checked even after one fails, so that one run shows every fault.
tr '\n' '\0' <"$dir/tsa-commands" | xargs -0 -P "$(nproc)" -n 1 bash -c
