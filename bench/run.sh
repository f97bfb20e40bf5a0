#!/usr/bin/env bash
# Builds the release tree, then runs each benchmark program in Kiv, in
# CPython (Debian's /usr/bin/python3) and in Lua 5.4 (bench/programs.sh),
# and prints a table of the times and of Kiv's ratios to Python and Lua;
# then the other benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
PY=/usr/bin/python3
LUA=$(command -v lua5.4 || true)

bench/programs.sh build/kiv

# Benchmarks written in C++ (bench/*.cpp) are built as targets of their own.
for t in hashtable_bench transcode_bench gc_bench kivbin_bench deflate_bench; do
  if cmake --build build --target "$t" > /dev/null 2>&1 && [ -x "build/bench/$t" ]; then
    echo "== $t"; "build/bench/$t"
  fi
done

echo "== child processes"
bench/process_bench.sh build/kiv
echo "== start-up"
bench/startup.sh build/kiv
echo "== JSON and CSV codecs"
$PY bench/codecs.py build/kiv
