#!/usr/bin/env python3
"""Inputs of the benchmark runs, written from gen_client's listing.

  make_inputs.py lists WORK PORT   manifests (plain, xz, memory, behind a redirect) under
                                   WORK/www and the peers' URL lists under WORK/lists, for the
                                   server on 127.0.0.1:PORT (and its redirecting twin on
                                   127.0.0.2:PORT)
  make_inputs.py wan WORK ORIGIN MB SMALL
                                   the emulated-link cases under WORK/www/wan and their lists
                                   under WORK/wan/lists, for the server at ORIGIN: the smallest
                                   files of the client up to MB megabytes ("subset"), their xz
                                   forms ("xz"), and SMALL new files of 4-64 KB ("small")
  make_inputs.py verify WORK       100,000 empty files under WORK/verify/client and their
                                   manifest WORK/verify/manifest.json (skipped when present)

Every list names the files largest first, in the order the update run downloads them, so each
tool gets the same schedule of files over its four connections.
"""
import json
import os
import random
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

    # Every file named on another host that answers with a redirect to the real one, as behind
    # a download mirror.
    mirror = f"http://127.0.0.2:{port}"
    write_json(os.path.join(www, "redirect.json"), {
        "version": "1", "base_url": mirror + "/client",
        "files": [{"path": f["path"], "size": f["size"]} for f in files]})

    peer_lists(lists, "", origin + "/client", files)
    peer_lists(lists, "-redirect", mirror + "/client", files)
    xz_lists(lists, "", origin + "/xz", text)

    small = small_files(www)
    write_json(os.path.join(www, "small.json"), {
        "version": "1", "base_url": origin + "/small",
        "files": [{"path": f["path"], "size": f["size"]} for f in small]})
    peer_lists(lists, "-small", origin + "/small", small)


def small_files(www, count=20_000):
    """The many-small-files case: fixed seed, sizes spread evenly over 100 B - 16 KiB, PRNG bytes,
    200 a folder; rewritten only when missing. Largest first, as the update run takes them."""
    rng = random.Random(20)
    files = [{"path": f"s{i // 200:03d}/f{i:05d}.bin", "size": rng.randint(100, 16384)}
             for i in range(count)]
    stamp = os.path.join(www, "small", "count")
    if not os.path.exists(stamp) or open(stamp).read() != str(count):
        for f in files:
            target = os.path.join(www, "small", f["path"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as out:
                out.write(rng.randbytes(f["size"]))
        with open(stamp, "w") as out:
            out.write(str(count))
    return sorted(files, key=lambda f: -f["size"])


def peer_lists(lists, suffix, base, files):
    """The URL lists of wget2, aria2c and curl for the files under base, largest first."""
    with open(os.path.join(lists, f"wget2{suffix}.txt"), "w") as out:
        for f in files:
            out.write(f"{base}/{f['path']}\n")
    with open(os.path.join(lists, f"aria2{suffix}.txt"), "w") as out:
        for f in files:
            out.write(f"{base}/{f['path']}\n  out={f['path']}\n")
    with open(os.path.join(lists, f"curl{suffix}.cfg"), "w") as out:
        for f in files:
            out.write(f"url = \"{base}/{f['path']}\"\noutput = \"{f['path']}\"\n")


def xz_lists(lists, suffix, base, text):
    """The xz pipe's "URL PATH" list and the folders it creates first."""
    with open(os.path.join(lists, f"xzpipe{suffix}.txt"), "w") as out:
        for f in text:
            out.write(f"{base}/{f['path']}.xz {f['path']}\n")
    with open(os.path.join(lists, f"xzdirs{suffix}.txt"), "w") as out:
        out.write("\n".join(sorted({os.path.dirname(f["path"]) for f in text})) + "\n")


def write_wan(work, origin, megabytes, small_count):
    """The emulated-link cases. The subset keeps the client's mix: its smallest files first, up
    to the size limit, so the many small ones and some medium ones are all there."""
    www, lists = os.path.join(work, "www"), os.path.join(work, "wan", "lists")
    wan = os.path.join(www, "wan")
    os.makedirs(lists, exist_ok=True)
    files, subset, total = read_listing(work), [], 0
    for f in sorted(files, key=lambda f: f["size"]):
        if total + f["size"] > megabytes * 1_000_000:
            break
        subset.append(f)
        total += f["size"]
    subset.sort(key=lambda f: -f["size"])
    text = [f for f in subset if f["kind"] == "text"]

    # The small files: fixed seed, sizes spread evenly over 4-64 KB, PRNG bytes; rewritten
    # only when their count changes.
    small_dir = os.path.join(wan, "small")
    rng = random.Random(16)
    small = [{"path": f"s{i // 500:02d}/f{i:05d}.bin", "size": rng.randint(4096, 65536)}
             for i in range(small_count)]
    stamp = os.path.join(wan, "small.count")
    if not os.path.exists(stamp) or open(stamp).read() != str(small_count):
        for f in small:
            target = os.path.join(small_dir, f["path"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as out:
                out.write(rng.randbytes(f["size"]))
        with open(stamp, "w") as out:
            out.write(str(small_count))
    small.sort(key=lambda f: -f["size"])

    write_json(os.path.join(wan, "subset.json"), {
        "version": "1", "base_url": origin + "/client",
        "files": [{"path": f["path"], "size": f["size"]} for f in subset]})
    write_json(os.path.join(wan, "small.json"), {
        "version": "1", "base_url": origin + "/wan/small",
        "files": [{"path": f["path"], "size": f["size"]} for f in small]})
    write_json(os.path.join(wan, "xz.json"), {"version": "1", "files": [{
        "path": f["path"], "size": f["size"], "url": f"{origin}/client/{f['path']}",
        "xz_url": f"{origin}/xz/{f['path']}.xz",
        "xz_size": os.path.getsize(os.path.join(www, "xz", f["path"] + ".xz"))} for f in text]})
    peer_lists(lists, "-subset", origin + "/client", subset)
    peer_lists(lists, "-small", origin + "/wan/small", small)
    xz_lists(lists, "", origin + "/xz", text)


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
    elif len(sys.argv) == 6 and sys.argv[1] == "wan":
        write_wan(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 3 and sys.argv[1] == "verify":
        write_verify(sys.argv[2])
    else:
        sys.exit(__doc__)
