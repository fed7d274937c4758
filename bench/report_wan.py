#!/usr/bin/env python3
"""Prints bench/run-wan's table from WORK/wan/results.tsv and WORK/wan/links.tsv.

  report_wan.py WORK MACHINE BUILD

Per link and case: each tool's median wall time (fastest-slowest), the median round trip
its runs met (TCP connects probed every 100 ms beside the transfer), and from the server's
request log the connections a run opened, the ms from its first request until its last
connection made its first, the mean ms between two requests on one connection, and the seconds
from the first request for a file to the last answer (a manifest fetched before the files is
left out, so the tools are compared on the same work); the link's ideal time
(transfer bytes / cap + one round trip), and the goals: at least 1.0 x the best peer, and
within 1.1 x of the ideal on the client subset.
"""
import json
import os
import statistics
import sys
from collections import defaultdict

CASES = {
    "subset": ("client subset", "subset.json"),
    "small": ("4-64 KB files", "small.json"),
    "xz": ("xz forms of the subset's text-like files", "xz.json"),
}
NAMES = {
    "kwpack": "kwpack sync (ours)",
    "wget2": "wget2 --max-threads=4",
    "aria2c": "aria2c -j4 -x1",
    "curl": "curl --parallel-max 4",
    "pipe": "curl | xz -dc, xargs -P4",
    "alt": "kwpack sync, KW_BENCH_ALT build",
}


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    work, machine, build = sys.argv[1:4]
    wan = os.path.join(work, "wan")
    runs = defaultdict(list)
    with open(os.path.join(wan, "results.tsv")) as results:
        for line in results:
            label, wall, data, cpu, rss, written, rtt, conns, start, gap, files = line.rstrip("\n").split("\t")
            runs[label].append({"wall": float(wall), "bytes": int(written), "rtt": float(rtt),
                                "conns": int(conns), "start": float(start), "gap": float(gap),
                                "files": float(files) / 1000})
    idle = {}
    with open(os.path.join(wan, "links.tsv")) as lines:
        for line in lines:
            link, rtt = line.rstrip("\n").split("\t")
            idle[link] = float(rtt)

    print(f"Kestrelwind update engine over emulated links on {machine}")
    print(f"ours: kwpack sync, {build}")
    print(f"median of {len(runs[next(iter(runs))])} runs (fastest-slowest); wall time of the whole process")
    missed = []
    for link, idle_rtt in idle.items():
        rtt_ms, cap = (int(x) for x in link.split(":"))
        for case, (title, manifest) in CASES.items():
            if not any(label.startswith(f"{case}@{link}:") for label in runs):
                continue  # not among KW_WAN_CASES
            with open(os.path.join(work, "www", "wan", manifest)) as f:
                files = json.load(f)["files"]
            written = sum(f["size"] for f in files)
            transfer = sum(f.get("xz_size", f["size"]) for f in files)
            ideal = transfer * 8 / (cap * 1e6) + rtt_ms / 1000
            print()
            print(f"{case} over {rtt_ms} ms / {cap} Mbit/s: {title}, {len(files)} files, {transfer / 1e6:.0f} MB"
                  f" on the wire; ideal {ideal:.2f} s; round trip idle {idle_rtt:.0f} ms")
            print(f"  {'':<28} {'wall, s':>20} {'x ideal':>8} {'round trip, ms':>15}"
                  f" {'connections':>12} {'start, ms':>10} {'per request, ms':>16} {'files, s':>9}")
            medians = {}
            files_medians = {}
            for tool, name in NAMES.items():
                samples = runs.get(f"{case}@{link}:{tool}")
                if not samples:
                    continue
                for s in samples:
                    if s["bytes"] != written:
                        sys.exit(f"report: {case}@{link}:{tool} wrote {s['bytes']} bytes instead of {written}")
                walls = [s["wall"] for s in samples]
                wall = medians[tool] = statistics.median(walls)
                rtt = statistics.median(s["rtt"] for s in samples)
                conns = statistics.median(s["conns"] for s in samples)
                start = statistics.median(s["start"] for s in samples)
                gap = statistics.median(s["gap"] for s in samples)
                files_part = files_medians[tool] = statistics.median(s["files"] for s in samples)
                print(f"  {name:<28} {wall:6.2f} ({min(walls):.2f}-{max(walls):.2f}) {wall / ideal:8.2f} {rtt:15.0f}"
                      f" {conns:12.0f} {start:10.0f} {gap:16.1f} {files_part:9.2f}")
            ours = medians.pop("kwpack")
            medians.pop("alt", None)
            best_tool, best = min(medians.items(), key=lambda item: item[1])
            ratio = best / ours
            ok = ratio >= 1.0
            print(f"  goal: at least 1.0 x the best peer ({NAMES[best_tool]}): {ratio:.2f} x  {verdict(ok)}")
            if not ok:
                missed.append(f"{case} {link} vs peer")
            ours_files = files_medians["kwpack"]
            print(f"  the files alone, from the first request for one: {NAMES[best_tool]}"
                  f" {files_medians[best_tool]:.2f} s / ours {ours_files:.2f} s ="
                  f" {files_medians[best_tool] / ours_files:.2f} x (not a goal: ours fetched its manifest before)")
            if case == "subset":
                ok = ours <= 1.1 * ideal
                print(f"  goal: within 1.1 x of the ideal time: {ours / ideal:.2f} x  {verdict(ok)}")
                if not ok:
                    missed.append(f"{case} {link} vs ideal")
    print()
    print("goals missed: " + (", ".join(missed) if missed else "none"))


if __name__ == "__main__":
    main()
