#!/usr/bin/env python3
"""A Go module proxy for the benchmarks, on loopback, from Debian's Go source packages.

  goproxy.py layout DIR MODULE...   writes a GOPROXY directory layout (path/@v/list, .info, .mod,
                                    .zip) to DIR: the named modules, as /usr/share/gocode/src has
                                    them (golang-*-dev packages, each at its package's version),
                                    and every module their go.mod files require, at each version
                                    asked for. A required module that no package has gets only a
                                    go.mod naming it (enough for the module graph; nothing builds
                                    from it).
  goproxy.py serve DIR PORT DELAY_MS COUNT_FILE
                                    serves DIR on 127.0.0.1:PORT, answering each request after
                                    DELAY_MS (as a remote proxy would) and writing the number of
                                    requests answered so far, and of .zip downloads, to COUNT_FILE
                                    ("REQUESTS ZIPS"); stops on SIGTERM.
"""
import http.server
import json
import os
import re
import signal
import socketserver
import subprocess
import sys
import threading
import time
import zipfile

GOCODE = "/usr/share/gocode/src"


def escape(path):
    """A module path or version as the proxy protocol writes it: capitals as '!' and the lower letter."""
    return re.sub(r"[A-Z]", lambda m: "!" + m.group(0).lower(), path)


def parse_go_mod(text):
    """The module path and the requirements (path, version) of a go.mod file."""
    module, requires, block = None, [], False
    for raw in text.splitlines():
        line = raw.split("//", 1)[0].strip()
        if not line:
            continue
        if block:
            if line == ")":
                block = False
                continue
            parts = line.split()
            if len(parts) >= 2:
                requires.append((parts[0].strip('"'), parts[1]))
            continue
        if line.startswith("module "):
            module = line.split()[1].strip('"')
        elif line == "require (":
            block = True
        elif line.startswith("require "):
            parts = line.split()
            if len(parts) >= 3:
                requires.append((parts[1].strip('"'), parts[2]))
    return module, requires


def package_version(directory):
    """v + the upstream version of the Debian package that installed directory."""
    out = subprocess.run(["dpkg-query", "-S", directory], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    package = out.stdout.split(":", 1)[0].split(",")[0].strip()
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True).stdout
    version = version.split(":", 1)[-1]
    version = re.split(r"[-+~]", version, maxsplit=1)[0]
    if not re.fullmatch(r"\d+\.\d+\.\d+", version):
        return None
    return "v" + version


def find_module(path):
    """The folder of module path under GOCODE, with its go.mod text, or (None, None)."""
    candidates = [path]
    m = re.fullmatch(r"(.*)/v(\d+)", path)
    if m:
        candidates.append(m.group(1))  # a major version's module at the repository's root
    for c in candidates:
        d = os.path.join(GOCODE, c)
        go_mod = os.path.join(d, "go.mod")
        if os.path.isfile(go_mod):
            with open(go_mod) as f:
                text = f.read()
            if parse_go_mod(text)[0] == path:
                return d, text
    return None, None


def module_files(root):
    """The files of the module at root: no nested module, no VCS folder, no links out."""
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        rel_dir = os.path.relpath(dirpath, root)
        keep = []
        for d in sorted(dirnames):
            full = os.path.join(dirpath, d)
            if d.startswith(".") or d in ("vendor", "testdata") or os.path.islink(full):
                continue
            if os.path.exists(os.path.join(full, "go.mod")):
                continue
            keep.append(d)
        dirnames[:] = keep
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            if os.path.islink(full) and not os.path.isfile(full):
                continue
            yield os.path.normpath(os.path.join(rel_dir, name)), full


def write_module(out, path, version, go_mod, source):
    d = os.path.join(out, escape(path), "@v")
    os.makedirs(d, exist_ok=True)
    ev = escape(version)
    with open(os.path.join(d, ev + ".mod"), "w") as f:
        f.write(go_mod)
    with open(os.path.join(d, ev + ".info"), "w") as f:
        json.dump({"Version": version, "Time": "2024-01-01T00:00:00Z"}, f)
    if source:
        prefix = f"{path}@{version}/"
        with zipfile.ZipFile(os.path.join(d, ev + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
            for rel, full in module_files(source):
                info = zipfile.ZipInfo(prefix + rel, date_time=(2024, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(full, "rb") as f:
                    z.writestr(info, f.read())
    with open(os.path.join(d, "list"), "a") as f:
        f.write(version + "\n")


def layout(out, roots):
    os.makedirs(out, exist_ok=True)
    queue, seen, made = [], set(), []
    for root in roots:
        source, text = find_module(root)
        if not source:
            sys.exit(f"goproxy.py: no Debian package has module {root} under {GOCODE}")
        version = package_version(source) or "v0.0.0-20240101000000-000000000000"
        queue.append((root, version))
    while queue:
        path, version = queue.pop(0)
        if (path, version) in seen:
            continue
        seen.add((path, version))
        source, text = find_module(path)
        if source:
            write_module(out, path, version, text, source)
            made.append(f"{path} {version}")
            queue.extend(parse_go_mod(text)[1])
        else:
            write_module(out, path, version, f"module {path}\n", None)
            made.append(f"{path} {version} (go.mod only)")
    for line in made:
        print(line)
    # What the project's go.mod requires: the roots at their package's version.
    return [(r, v) for (r, v) in seen if r in roots]


class Counter:
    def __init__(self, path):
        self.path, self.requests, self.zips, self.lock = path, 0, 0, threading.Lock()
        self.write()

    def add(self, zip_file):
        with self.lock:
            self.requests += 1
            self.zips += 1 if zip_file else 0
            self.write()

    def write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{self.requests} {self.zips}\n")
        os.replace(tmp, self.path)


def serve(directory, port, delay_ms, count_file):
    counter = Counter(count_file)
    delay = delay_ms / 1000.0

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=directory, **kwargs)

        def do_GET(self):
            time.sleep(delay)
            counter.add(self.path.endswith(".zip"))
            super().do_GET()

        def do_HEAD(self):
            time.sleep(delay)
            counter.add(False)
            super().do_HEAD()

        def log_message(self, fmt, *args):
            sys.stderr.write("%s\n" % (fmt % args))

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.serve_forever()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "layout":
        for path, version in sorted(layout(sys.argv[2], sys.argv[3:])):
            print(f"require {path} {version}")
    elif len(sys.argv) == 6 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
