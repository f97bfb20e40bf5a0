#!/usr/bin/env bash
# Runs the Draw workloads through the dialect (draw_bench.kiv) and through
# the C++ peer, alternately five times each, and prints the median
# milliseconds of each workload and the dialect's ratio to the peer.
set -euo pipefail
cd "$(dirname "$0")/../.."
KIV=${1:-build/kiv}
cmake --build build --target draw_peer > /dev/null
for i in 1 2 3 4 5; do
  "$KIV" bench/draw/draw_bench.kiv >> /tmp/draw_bench_kiv.$$
  build/bench/draw_peer >> /tmp/draw_bench_peer.$$
done
python3 - /tmp/draw_bench_kiv.$$ /tmp/draw_bench_peer.$$ <<'PY'
import statistics, sys
def read(path):
    out = {}
    for line in open(path):
        name, ms = line.split()
        out.setdefault(name, []).append(float(ms))
    return {k: statistics.median(v) for k, v in out.items()}
kiv, peer = read(sys.argv[1]), read(sys.argv[2])
print("%-18s %10s %10s %7s" % ("workload", "dialect", "peer", "ratio"))
for name in kiv:
    print("%-18s %10.1f %10.1f %7.2f" % (name, kiv[name], peer[name], kiv[name] / peer[name]))
PY
rm -f /tmp/draw_bench_kiv.$$ /tmp/draw_bench_peer.$$
