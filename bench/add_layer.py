#!/usr/bin/env python3
"""Writes a new OCI layout: the base layout's image plus one gzip layer of a folder, with an entrypoint.

Usage: add_layer.py BASE_LAYOUT FOLDER OUT_LAYOUT ENTRYPOINT
"""
import gzip, hashlib, io, json, os, shutil, sys, tarfile

base, folder, out, entrypoint = sys.argv[1:5]


def blob_path(layout, digest):
    return os.path.join(layout, "blobs", *digest.split(":", 1))


def put(layout, data):
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    path = blob_path(layout, digest)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return digest


shutil.copytree(base, out)
index = json.load(open(os.path.join(base, "index.json")))
manifest = json.load(open(blob_path(base, index["manifests"][0]["digest"])))
config = json.load(open(blob_path(base, manifest["config"]["digest"])))

raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
    for name in sorted(os.listdir(folder)):
        tar.add(os.path.join(folder, name), arcname=name)
diff_id = "sha256:" + hashlib.sha256(raw.getvalue()).hexdigest()
layer = gzip.compress(raw.getvalue(), compresslevel=1, mtime=0)
layer_digest = put(out, layer)

config["rootfs"]["diff_ids"].append(diff_id)
config.setdefault("config", {})["Entrypoint"] = [entrypoint]
config_bytes = json.dumps(config).encode()
manifest["config"] = {"mediaType": manifest["config"]["mediaType"], "digest": put(out, config_bytes), "size": len(config_bytes)}
layer_type = manifest["layers"][0]["mediaType"] if manifest["layers"] else "application/vnd.oci.image.layer.v1.tar+gzip"
manifest["layers"].append({"mediaType": layer_type, "digest": layer_digest, "size": len(layer)})
manifest_bytes = json.dumps(manifest).encode()
entry = dict(index["manifests"][0])
entry.update({"digest": put(out, manifest_bytes), "size": len(manifest_bytes)})
entry["annotations"] = {"org.opencontainers.image.ref.name": "latest"}
index["manifests"] = [entry]
json.dump(index, open(os.path.join(out, "index.json"), "w"))
