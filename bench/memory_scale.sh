#!/usr/bin/env bash
# Memory at scale, Kiv beside CPython (/usr/bin/python3), one run each:
# - programs/keep: making N small objects and N small blocks while keeping
#   every one alive, for N = 100k, 200k, 400k, 800k; prints the seconds,
#   the microseconds per object and Kiv's ratio to Python. The time per
#   object should stay flat as N grows.
# - programs/block: the peak resident memory of building a 3M-item block
#   (a list in Python), and Kiv's ratio.
# Usage: bench/memory_scale.sh [KIV_BINARY]   (default build/kiv)
set -euo pipefail
cd "$(dirname "$0")/.."
KIV=$(realpath "${1:-build/kiv}")
PY=/usr/bin/python3

# Runs a command; prints its wall seconds and its peak resident KB.
measure() {
  /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1
}

printf "%-8s %9s %9s %10s %10s %7s\n" N kiv-s py-s "kiv-us/obj" "py-us/obj" kiv/py
for n in 100000 200000 400000 800000; do
  read -r ks _ < <(measure "$KIV" bench/programs/keep.kiv "$n")
  read -r ps _ < <(measure "$PY" bench/programs/keep.py "$n")
  python3 -c "n=$n; k=$ks; p=$ps; print('%-8d %9.2f %9.2f %10.2f %10.2f %7.2f' % (n, k, p, k / n * 1e6, p / n * 1e6, k / p))"
done

read -r _ km < <(measure "$KIV" bench/programs/block.kiv)
read -r _ pm < <(measure "$PY" bench/programs/block.py)
python3 -c "k=$km; p=$pm; print('3M-item block peak RSS: kiv %.1f MiB, python %.1f MiB, kiv/py %.2f' % (k / 1024, p / 1024, k / p))"
