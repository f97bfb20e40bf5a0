#!/usr/bin/env bash
# Child processes from Kiv's call against Python's subprocess.run: 1,000
# waited runs of true, and 100 MB of text captured from cat into a
# string. Prints the wall times and Kiv's ratio to Python.
# Usage: bench/process_bench.sh [KIV_BINARY]
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
KIV=${1:-build/kiv}
PY=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# 100 MB of lines of printable text.
head -c 75000000 /dev/urandom | base64 -w 76 > "$tmp/data.txt"
truncate -s 100000000 "$tmp/data.txt"
export KIV_BENCH_FILE="$tmp/data.txt"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  python3 -c "print('%.3f' % ($end - $start))"
}

printf "%-10s %10s %10s %8s\n" program kiv python3 kiv/py
for p in call_true call_cat; do
  k=$(seconds "$KIV" bench/programs/$p.kiv)
  y=$(seconds $PY bench/programs/$p.py)
  printf "%-10s %10s %10s %8.2f\n" "$p" "$k" "$y" "$(python3 -c "print($k / $y)")"
done
