#!/usr/bin/env python3
"""Prints bench/run's table from WORK/results.tsv and WORK/verify.tsv.

  report.py WORK MACHINE BUILD

Each figure is the median of the runs, with the spread (fastest-slowest) beside it. MB is 10^6
bytes; CPU is user + system time of the tool and every process it started, as /usr/bin/time
counts it (nginx's share is the same for every tool and is left out).
"""
import json
import os
import statistics
import sys
from collections import defaultdict

MIB = 1024 * 1024


def load(work):
    runs = defaultdict(list)
    with open(os.path.join(work, "results.tsv")) as results:
        for line in results:
            label, wall, data, cpu, rss, written = line.split("\t")
            runs[label].append({"wall": float(wall), "data": float(data), "cpu": float(cpu),
                                "rss": int(rss) * 1024, "bytes": int(written)})
    verify = defaultdict(list)
    if os.path.exists(os.path.join(work, "verify.tsv")):
        with open(os.path.join(work, "verify.tsv")) as lines:
            for line in lines:
                name, ms = line.split("\t")
                verify[name].append(float(ms))
    return runs, verify


def manifest_bytes(work, name):
    with open(os.path.join(work, "www", name)) as f:
        files = json.load(f)["files"]
    return sum(f["size"] for f in files), sum(f.get("xz_size", f["size"]) for f in files), len(files)


def median(values):
    return statistics.median(values)


def summary(samples, expected):
    """Median figures of one tool; fails loudly if any run wrote the wrong number of bytes."""
    for s in samples:
        if s["bytes"] != expected:
            sys.exit(f"report: a run wrote {s['bytes']} bytes instead of {expected}")
    wall = [s["wall"] for s in samples]
    data = [s["data"] for s in samples]
    cpu = median([s["cpu"] for s in samples])
    return {"wall": median(wall), "wall_spread": (min(wall), max(wall)),
            "data": median(data), "data_spread": (min(data), max(data)),
            "mbps": expected / median(data) / 1e6, "wall_mbps": expected / median(wall) / 1e6,
            "cpu": cpu, "cpu_gb": cpu / expected * 1e9, "rss": median([s["rss"] for s in samples])}


def verdict(ok):
    return "met" if ok else "MISSED"


HEADER = (f"  {'':<34} {'to last file, s':>19} {'MB/s':>6}   {'wall, s':>19} {'MB/s':>6}"
          f"   {'CPU s':>6} {'s/GB':>5}  {'peak RSS':>9}")


def row(name, s):
    def timed(median_s, spread):
        return f"{median_s:6.2f} ({spread[0]:.2f}-{spread[1]:.2f})"
    return (f"  {name:<34} {timed(s['data'], s['data_spread']):>19} {s['mbps']:6.0f}"
            f"   {timed(s['wall'], s['wall_spread']):>19} {s['wall_mbps']:6.0f}"
            f"   {s['cpu']:6.2f} {s['cpu_gb']:5.2f}  {s['rss'] / MIB:5.1f} MiB")


def main():
    work, machine, build = sys.argv[1:4]
    runs, verify = load(work)
    total, _, count = manifest_bytes(work, "manifest.json")
    xz_total, xz_transfer, xz_count = manifest_bytes(work, "xz.json")

    print(f"Kestrelwind update engine benchmarks on {machine}")
    print(f"ours: kwpack sync and verify_bench, {build}")
    print(f"client: {count} files, {total / 1e6:.0f} MB, served by nginx on 127.0.0.1 (sendfile, HTTP/1.1);"
          f" median of the runs (fastest-slowest); sections not run are left out")
    print()

    if "kwpack" in runs:
        throughput(runs, total)
    if "kwpack-small" in runs:
        small(work, runs)
    if "kwpack-redirect" in runs:
        redirect(runs, total)
    if "kwpack-xz" in runs:
        xz(runs, xz_total, xz_transfer, xz_count)
    if verify:
        verification(verify)
    if "mem-small" in runs:
        memory(runs)
    if os.path.exists(os.path.join(work, "flush.tsv")):
        durability(work)


def throughput(runs, total):
    print("1. throughput: 4 parallel downloads into an empty folder")
    print(HEADER)
    ours = summary(runs["kwpack"], total)
    peers = {"wget2 --max-threads=4": summary(runs["wget2"], total),
             "aria2c -j4 -x1": summary(runs["aria2c"], total),
             "curl --parallel --parallel-max 4": summary(runs["curl"], total)}
    print(row("kwpack sync (ours)", ours))
    for name, s in peers.items():
        print(row(name, s))
    if "alt" in runs:
        print(row("kwpack sync, KW_BENCH_ALT build", summary(runs["alt"], total)))
    # Ours has every file on the disk before it ends; plain wget2 leaves them to the page cache.
    wget2 = peers["wget2 --max-threads=4"]
    speed = wget2["wall"] / ours["wall"]
    print(f"  goal: whole-process speed >= 0.9 x plain wget2 ({wget2['wall']:.2f} s): {ours['wall']:.2f} s ="
          f" {speed:.2f} x  {verdict(speed >= 0.9)}")
    print(f"  goal: CPU per byte <= wget2's ({wget2['cpu_gb']:.2f} s/GB):"
          f" {ours['cpu_gb']:.2f} s/GB = {ours['cpu_gb'] / wget2['cpu_gb']:.2f} x  {verdict(ours['cpu_gb'] <= wget2['cpu_gb'])}")
    if "wget2-flushed" in runs:
        # Its "to last file" is when the bytes were written, not when they were on the disk.
        flushed = summary(runs["wget2-flushed"], total)
        print(row("wget2, then each file flushed", flushed))
        speed = flushed["wall"] / ours["wall"]
        print(f"  goal: with the same guarantee (wget2, then each file flushed: {flushed['wall']:.2f} s),"
              f" speed >= 1.5 x: {speed:.2f} x  {verdict(speed >= 1.5)}")
    print()


def small(work, runs):
    small_total, _, small_count = manifest_bytes(work, "small.json")
    print(f"1c. many small files: {small_count} files of 100 B - 16 KiB, {small_total / 1e6:.0f} MB")
    print(HEADER)
    ours_s = summary(runs["kwpack-small"], small_total)
    unflushed = summary(runs["kwpack-small-unflushed"], small_total)
    wget2_s = summary(runs["wget2-small"], small_total)
    print(row("kwpack sync (ours)", ours_s))
    print(row("kwpack sync, flushes made no-ops", unflushed))
    print(row("wget2 --max-threads=4", wget2_s))
    if "alt-small" in runs:
        print(row("kwpack sync, KW_BENCH_ALT build", summary(runs["alt-small"], small_total)))
    for name, peer in (("plain wget2", wget2_s), ("our unflushed run", unflushed)):
        ratio = ours_s["wall"] / peer["wall"]
        print(f"  goal: wall time within 1.5 x of {name} ({peer['wall']:.2f} s): {ours_s['wall']:.2f} s ="
              f" {ratio:.2f} x  {verdict(ratio <= 1.5)}")
    print()


def redirect(runs, total):
    print("1b. the same behind a cross-host redirect: every file named on 127.0.0.2, answered with a 302 to 127.0.0.1")
    print(HEADER)
    redirected = {"kwpack sync (ours)": summary(runs["kwpack-redirect"], total),
                  "wget2 --max-threads=4": summary(runs["wget2-redirect"], total),
                  "aria2c -j4 -x1": summary(runs["aria2c-redirect"], total),
                  "curl -L --parallel --parallel-max 4": summary(runs["curl-redirect"], total)}
    if "alt-redirect" in runs:
        redirected["kwpack sync, KW_BENCH_ALT build"] = summary(runs["alt-redirect"], total)
    for name, s in redirected.items():
        print(row(name, s))
    ours_r, curl_r = redirected["kwpack sync (ours)"], redirected["curl -L --parallel --parallel-max 4"]
    ratio = ours_r["wall"] / curl_r["wall"]
    print(f"  goal: wall time within 1.1 x of curl's ({curl_r['wall']:.2f} s): {ours_r['wall']:.2f} s = {ratio:.2f} x"
          f"  {verdict(ratio <= 1.1)}")
    print()


def xz(runs, xz_total, xz_transfer, xz_count):
    print(f"2. xz forms: {xz_count} text-like files, {xz_transfer / 1e6:.0f} MB of xz decoded to {xz_total / 1e6:.0f} MB"
          " (MB/s of decoded bytes)")
    print(HEADER)
    ours_xz = summary(runs["kwpack-xz"], xz_total)
    pipe = summary(runs["xz-pipe"], xz_total)
    print(row("kwpack sync, xz forms (ours)", ours_xz))
    print(row("curl | xz -dc, xargs -P4", pipe))
    ratio = ours_xz["data"] / pipe["data"]
    wall_ratio = ours_xz["wall"] / pipe["wall"]
    print(f"  goal: time within 10 % of the pipe: {ratio:.2f} x to the last file, {wall_ratio:.2f} x by wall"
          f"  {verdict(ratio <= 1.10)} / {verdict(wall_ratio <= 1.10)}")
    print()


def verification(verify):
    print("3. verification of a 100,000-entry manifest over 100,000 empty files (warm cache)")
    names = {"verify_files": "verify_files (ours)", "stat_loop": "stat() loop, C++", "parse": "manifest parse (ours, apart)"}
    for key, name in names.items():
        ms = verify[key]
        print(f"  {name:<34} {median(ms):7.1f} ms ({min(ms):.1f}-{max(ms):.1f})  {median(ms) * 1e3 / 1e5:5.2f} us/entry")
    ratio = median(verify["verify_files"]) / median(verify["stat_loop"])
    print(f"  goal: verify_files within 1.5 x of the stat loop: {ratio:.2f} x  {verdict(ratio <= 1.5)}")
    print()


def memory(runs):
    print("4. memory: peak RSS of kwpack sync for one file (sparse on the server: zeros)")
    print(HEADER)
    small = summary(runs["mem-small"], 200_000_000)
    big = summary(runs["mem-big"], 2 << 30)
    print(row("200 MB file", small))
    print(row("2 GiB file", big))
    grew = (big["rss"] - small["rss"]) / MIB
    # "Independent of the size" read as: ten times the bytes move the peak by less than 2 MiB.
    print(f"  goal: independent of the file size (2 GiB - 200 MB: {grew:+.1f} MiB, limit 2 MiB)"
          f" {verdict(abs(grew) < 2)}; under 64 MiB ({big['rss'] / MIB:.1f} MiB) {verdict(big['rss'] < 64 * MIB)}")
    print()


def durability(work):
    print("5. making files durable before their rename (flush_bench: written, flushed, renamed; no network)")
    cases = defaultdict(dict)
    with open(os.path.join(work, "flush.tsv")) as lines:
        for line in lines:
            way, files, written, seconds = line.split("\t")
            cases[(int(files), int(written))][way] = float(seconds)
    for (files, written), ways in cases.items():
        print(f"  {files} files, {written / 1e6:.0f} MB: " + ", ".join(f"{way} {s:.2f} s" for way, s in ways.items()))
        ratio = ways["batched"] / ways["no-flush"]
        print(f"    batched (ours) {ratio:.2f} x the unflushed writes, each-file {ways['each-file'] / ways['no-flush']:.2f} x,"
              f" fdatasync-4 {ways['fdatasync-4'] / ways['no-flush']:.2f} x"
              + (f"  goal: within 1.5 x  {verdict(ratio <= 1.5)}" if files == 100_000 else ""))


if __name__ == "__main__":
    main()
