#!/usr/bin/env bash
# Reads a 200 MB UTF-8 text file as string!, as binary! and with /lines,
# and writes it back, in Kiv and in CPython (open().read(), binary read,
# readlines(), write()); prints the seconds of each and Kiv's ratio to
# Python. Each operation is timed inside its program, start-up excluded.
# Usage: bench/file_io.sh [KIV_BINARY]   (default build/kiv)
set -euo pipefail
cd "$(dirname "$0")/.."
KIV=$(realpath "${1:-build/kiv}")
PY=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lines of 3 to 14 words, some of them outside ASCII (Latin-1 and wider).
$PY - "$work/big.txt" <<'PYEOF'
import random, sys
random.seed(1)
words = ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta', 'theta', 'iota', 'kappa', 'lambda', 'mu',
         'café', 'naïve', '€uro', '日本']
lines, size = [], 0
while size < 200 * 1000 * 1000:
    line = ' '.join(random.choice(words) for _ in range(random.randint(3, 14)))
    lines.append(line)
    size += len(line.encode()) + 1
open(sys.argv[1], 'w', encoding='utf-8').write('\n'.join(lines) + '\n')
PYEOF

cat > "$work/io.kiv" <<'KIVEOF'
Kiv []
seconds: func [t] [to float! difference now/precise t]
t: now/precise s: read %big.txt print ["string" seconds t]
t: now/precise b: read/binary %big.txt print ["binary" seconds t]
b: none
t: now/precise l: read/lines %big.txt print ["lines" seconds t]
l: none
t: now/precise write %out-kiv.txt s print ["write" seconds t]
KIVEOF

cat > "$work/io.py" <<'PYEOF'
import time
t = time.perf_counter(); s = open('big.txt', encoding='utf-8').read(); print('string', time.perf_counter() - t)
t = time.perf_counter(); b = open('big.txt', 'rb').read(); print('binary', time.perf_counter() - t)
b = None
t = time.perf_counter(); l = open('big.txt', encoding='utf-8').readlines(); print('lines', time.perf_counter() - t)
l = None
t = time.perf_counter(); open('out-py.txt', 'w', encoding='utf-8').write(s); print('write', time.perf_counter() - t)
PYEOF

kiv_out=$(cd "$work" && "$KIV" io.kiv)
py_out=$(cd "$work" && $PY io.py)
cmp -s "$work/out-kiv.txt" "$work/big.txt" || echo "warning: the file Kiv wrote differs from the one it read"
printf "%-8s %10s %10s %8s\n" operation kiv python3 kiv/py
while read -r name k; do
  y=$(echo "$py_out" | awk -v n="$name" '$1 == n {print $2}')
  printf "%-8s %10.3f %10.3f %8.2f\n" "$name" "$k" "$y" "$($PY -c "print($k / $y)")"
done <<< "$kiv_out"
