#!/usr/bin/python3
"""Runs the parse workloads in Kiv and the same work with Python's re, in
one run, and prints the times and Kiv's ratio to Python for each.

Usage: bench/parse/run.py [KIV_BINARY]   (default: build/kiv)

Each side runs three times and the best time of each workload counts (the
machine is shared). Both sides build the same text (a 64 KB chunk of pseudo-random words from
one linear congruential generator, repeated to 20 MB) and the same list of
dates; only the matching itself is timed. The answers of both sides are
printed too, and must agree.
"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def build_text():
    seed = 1

    def next_rand():
        nonlocal seed
        seed = (seed * 75 + 74) % 65537
        return seed

    seps = [" ", " ", " ", ", ", ". ", " 1984 ", "\n", " - "]
    parts = []
    length = 0
    while length < 65536:
        if next_rand() % 13 == 0:
            w = "The" if next_rand() % 3 == 0 else "the"
        else:
            n = 1 + next_rand() % 9
            cs = []
            for _ in range(n):
                c = 97 + next_rand() % 26
                if next_rand() % 11 == 0:
                    c -= 32
                cs.append(chr(c))
            w = "".join(cs)
        sep = seps[next_rand() % 8]
        parts.append(w + sep)
        length += len(w) + len(sep)
    chunk = "".join(parts)
    return chunk * (20 * 1048576 // len(chunk))


def build_dates():
    dates = []
    for i in range(1, 100001):
        y, m, d = str(1900 + i % 200), str(10 + i % 3), str(10 + i % 19)
        dates.append(y + "-" + m + ("/" if i % 5 == 0 else "-") + d)
    return dates


ROUNDS = 3


def timed(fn):
    best = None
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        r = fn()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best, r


def python_side():
    text = build_text()
    dates = build_dates()
    pattern = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")

    def check_dates():
        n = 0
        for _ in range(10):
            for s in dates:
                if pattern.fullmatch(s):
                    n += 1
        return n

    return {
        "runs": timed(lambda: len(re.findall(r"[a-zA-Z]+", text))),
        "count-exact": timed(lambda: sum(1 for _ in re.finditer("the", text))),
        "count-nocase": timed(lambda: sum(1 for _ in re.finditer("the", text, re.IGNORECASE))),
        "dates": timed(check_dates),
    }


def kiv_side(binary):
    result = {}
    for _ in range(ROUNDS):
        out = subprocess.run([binary, os.path.join(HERE, "parse_bench.kiv")], capture_output=True, text=True,
                             check=True)
        for line in out.stdout.splitlines():
            name, seconds, answer = line.split()
            best = result.get(name, (float(seconds), int(answer)))[0]
            result[name] = (min(best, float(seconds)), int(answer))
    return result


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/kiv"
    kiv = kiv_side(binary)
    py = python_side()
    print("%-14s %10s %10s %8s  %s" % ("workload", "kiv s", "python s", "kiv/py", "answers"))
    for name in ["runs", "count-exact", "count-nocase", "dates"]:
        (ks, ka), (ps, pa) = kiv[name], py[name]
        same = "same" if ka == pa else "DIFFER: %d / %d" % (ka, pa)
        print("%-14s %10.3f %10.3f %8.2f  %s" % (name, ks, ps, ks / ps, same))


main()
