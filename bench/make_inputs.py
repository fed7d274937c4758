#!/usr/bin/env python3
"""Inputs of the benchmark runs, written from gen_client's listing.

  make_inputs.py lists WORK PORT   manifests (plain, xz, memory) under WORK/www and the peers'
                                   URL lists under WORK/lists, for the server on PORT
  make_inputs.py verify WORK       100,000 empty files under WORK/verify/client and their
                                   manifest WORK/verify/manifest.json (skipped when present)

Every list names the files largest first, in the order the update run downloads them, so each
tool gets the same schedule of files over its four connections.
"""
import json
import os
import sys

VERIFY_ENTRIES = 100_000
VERIFY_PER_FOLDER = 1000


def read_listing(work):
    files = []
    with open(os.path.join(work, "client.tsv"), encoding="utf-8") as listing:
        for line in listing:
            path, size, kind = line.rstrip("\n").split("\t")
            files.append({"path": path, "size": int(size), "kind": kind})
    # Stable, like the update run's sort: equal sizes keep the listing's order.
    return sorted(files, key=lambda f: -f["size"])


def write_json(path, document):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=1)
        out.write("\n")


def write_lists(work, port):
    origin = f"http://127.0.0.1:{port}"
    www, lists = os.path.join(work, "www"), os.path.join(work, "lists")
    os.makedirs(lists, exist_ok=True)
    files = read_listing(work)

    write_json(os.path.join(www, "manifest.json"), {
        "version": "1", "base_url": origin + "/client",
        "files": [{"path": f["path"], "size": f["size"]} for f in files]})

    # The xz run: the text-like files only, each with its xz form; the pipe fetches the same.
    text = [f for f in files if f["kind"] == "text"]
    write_json(os.path.join(www, "xz.json"), {"version": "1", "files": [{
        "path": f["path"], "size": f["size"], "url": f"{origin}/client/{f['path']}",
        "xz_url": f"{origin}/xz/{f['path']}.xz",
        "xz_size": os.path.getsize(os.path.join(www, "xz", f["path"] + ".xz"))} for f in text]})

    for name, size in (("mem-small", 200_000_000), ("mem-big", 2 << 30)):
        write_json(os.path.join(www, name + ".json"), {"version": "1", "files": [
            {"path": name + ".bin", "size": size, "url": f"{origin}/mem/{name}.bin"}]})

    with open(os.path.join(lists, "wget2.txt"), "w") as out:
        for f in files:
            out.write(f"{origin}/client/{f['path']}\n")
    with open(os.path.join(lists, "aria2.txt"), "w") as out:
        for f in files:
            out.write(f"{origin}/client/{f['path']}\n  out={f['path']}\n")
    with open(os.path.join(lists, "curl.cfg"), "w") as out:
        for f in files:
            out.write(f"url = \"{origin}/client/{f['path']}\"\noutput = \"{f['path']}\"\n")
    with open(os.path.join(lists, "xzpipe.txt"), "w") as out:
        for f in text:
            out.write(f"{origin}/xz/{f['path']}.xz {f['path']}\n")
    with open(os.path.join(lists, "xzdirs.txt"), "w") as out:
        out.write("\n".join(sorted({os.path.dirname(f["path"]) for f in text})) + "\n")


def write_verify(work):
    root = os.path.join(work, "verify")
    manifest = os.path.join(root, "manifest.json")
    if os.path.exists(manifest):
        return
    client = os.path.join(root, "client")
    entries = []
    for i in range(VERIFY_ENTRIES):
        folder = f"d{i // VERIFY_PER_FOLDER:03d}"
        if i % VERIFY_PER_FOLDER == 0:
            os.makedirs(os.path.join(client, folder), exist_ok=True)
        path = f"{folder}/f{i:06d}.dat"
        open(os.path.join(client, path), "wb").close()
        entries.append({"path": path, "size": 0})
    # Written last: its presence says the folder is complete.
    write_json(manifest + ".tmp", {"version": "1", "base_url": "http://127.0.0.1:9/client",
                                   "files": entries})
    os.replace(manifest + ".tmp", manifest)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "lists":
        write_lists(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "verify":
        write_verify(sys.argv[2])
    else:
        sys.exit(__doc__)
