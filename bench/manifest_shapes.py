#!/usr/bin/env python3
"""Writes manifests of hostile shapes, each just under the 10 MiB a document may have, into the
folder given: the shapes that cost a reader the most memory per byte of text."""
import json
import os
import sys

LIMIT = 10 * 1024 * 1024


def fill(head, item, sep, tail):
    """head + item + sep + item ... + tail, as many items as fit in LIMIT bytes."""
    room = LIMIT - len(head) - len(tail)
    count = (room + len(sep)) // (len(item) + len(sep))
    return head + sep.join([item] * count) + tail


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    shapes = {
        # 1.7 M entries of one letter, in the positional form (refused past 100,000 entries).
        "tiny-entries": fill('{"files":[', '["a"]', ",", "]}"),
        "tiny-objects": fill('{"files":[', '{"path":"a"}', ",", "]}"),
        # Entries whose texts do not fit in a string object: every one is an allocation.
        "long-paths": fill('{"files":[', '["data/textures/a.utx",1,"http://h/data/textures/a.utx"]', ",", "]}"),
        "long-paths-100k": '{"files":[' + ",".join(['["data/textures/a.utx",1,"http://h/data/textures/a.utx"]'] * 100000) + "]}",
        # A skipped value of arrays nested as deep as allowed, over and over.
        "deep-arrays": fill('{"files":[],"x":[', "[" * 125 + "]" * 125, ",", "]}"),
        "numbers": fill('{"files":[],"x":[', "0", ",", "]}"),
        "distinct-keys": '{"files":[],"x":{' + ",".join('"k%d":0' % i for i in range(700000)) + "}}",
        "long-string": '{"files":[{"path":"' + "a" * (LIMIT - 40) + '"}]}',
        "escaped-string": '{"files":[{"path":"' + "\\u0041" * ((LIMIT - 40) // 6) + '"}]}',
    }
    for name, text in shapes.items():
        assert len(text) <= LIMIT, name
        with open(os.path.join(out, name + ".json"), "w") as f:
            f.write(text)
        print(name)


main()
