#!/usr/bin/env python3
"""Times load-json, to-json and load-csv against Python's json.loads,
json.dumps and list(csv.reader(...)) on the same generated data (about
20 MB of JSON and a CSV of 500,000 rows of 8 fields), and prints the times
and Kiv's ratio to Python.

usage: bench/codecs.py [KIV_BINARY]   (run with Debian's /usr/bin/python3)
"""
import csv
import io
import json
import os
import random
import subprocess
import sys
import tempfile
import time


def make_json(rng, target):
    words = ["alpha", "beta", "gamma", "delta", "tab\there", "quote\"d", "line\nfeed", "caf\u00e9", "slash/\\"]
    items = []
    size = 0
    while size < target:
        item = {
            "id": rng.randint(0, 10**9),
            "name": rng.choice(words) + str(rng.randint(0, 999)),
            "score": rng.uniform(-1000, 1000),
            "tags": [rng.choice(words) for _ in range(rng.randint(0, 5))],
            "active": rng.random() < 0.5,
            "extra": None,
            "pos": {"x": rng.randint(-500, 500), "y": rng.random(), "label": rng.choice(words)},
        }
        items.append(item)
        size += len(json.dumps(item)) + 2
    return json.dumps({"items": items, "count": len(items)}, indent=1)


def make_csv(rng, rows):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    for i in range(rows):
        w.writerow([i, "name%d" % rng.randint(0, 9999), rng.choice(["plain", "with, comma", 'say "hi"', "x y"]),
                    rng.randint(0, 10**6), "%.3f" % rng.uniform(0, 100), rng.choice(["a", "bb", "ccc"]),
                    "2024-01-%02d" % rng.randint(1, 28), rng.choice(["", "z", "multi\nline"])])
    return out.getvalue()


def best(fn, rounds=1):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    kiv = sys.argv[1] if len(sys.argv) > 1 else "build/kiv"
    rng = random.Random(7)
    json_text = make_json(rng, 20 * 1000 * 1000)
    csv_text = make_csv(rng, 500000)
    with tempfile.TemporaryDirectory() as d:
        jpath, cpath = os.path.join(d, "data.json"), os.path.join(d, "data.csv")
        with open(jpath, "w", encoding="utf-8", newline="") as f:
            f.write(json_text)
        with open(cpath, "w", encoding="utf-8", newline="") as f:
            f.write(csv_text)
        script = os.path.join(d, "bench.kiv")
        with open(script, "w") as f:
            f.write("""Kiv []
timed: func [code /local t][t: now/precise/time do code to float! (now/precise/time) - t]
j: to string! read/binary %%%s
c: to string! read/binary %%%s
print timed [v: load-json j]
print timed [s: to-json v]
print timed [rows: load-csv c]
print [length? rows length? s]
""" % (jpath, cpath))
        out = subprocess.run([kiv, script], capture_output=True, text=True, check=True).stdout.split()
        k_load, k_dump, k_csv = float(out[0]), float(out[1]), float(out[2])
    value = json.loads(json_text)
    p_load = best(lambda: json.loads(json_text))
    p_dump = best(lambda: json.dumps(value, separators=(",", ":"), ensure_ascii=False))
    p_csv = best(lambda: list(csv.reader(io.StringIO(csv_text, newline=""))))
    print("JSON %.1f MB, CSV %d rows (%d kiv rows)" % (len(json_text) / 1e6, 500000, int(out[3])))
    print("%-10s %9s %9s %7s" % ("workload", "kiv s", "python s", "ratio"))
    for name, k, p in (("load-json", k_load, p_load), ("to-json", k_dump, p_dump), ("load-csv", k_csv, p_csv)):
        print("%-10s %9.3f %9.3f %7.2f" % (name, k, p, k / p))


if __name__ == "__main__":
    main()
