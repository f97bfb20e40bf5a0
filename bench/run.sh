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

seconds() {  # runs a command, prints the wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  python3 -c "print('%.3f' % ($end - $start))"
}

printf "%-10s %10s %10s %10s %8s\n" program kiv python3 lua5.4 kiv/py
for p in fib loop block string append-text return floats; do
  k=$(seconds build/kiv bench/programs/$p.kiv)
  y=$(seconds $PY bench/programs/$p.py)
  l=-
  if [ -n "$LUA" ] && [ -f bench/programs/$p.lua ]; then l=$(seconds "$LUA" bench/programs/$p.lua); fi
  printf "%-10s %10s %10s %10s %8.2f\n" "$p" "$k" "$y" "$l" "$(python3 -c "print($k / $y)")"
done
k1=$(seconds build/kiv bench/programs/return.kiv)
k0=$(seconds build/kiv bench/programs/noreturn.kiv)
printf "return / no-return in kiv: %.2f\n" "$(python3 -c "print($k1 / $k0)")"
bench/programs.sh build/kiv

echo "== remove-each (items, items left, seconds): kiv, then a python3 list comprehension"
build/kiv bench/programs/remove-each.kiv
$PY bench/programs/remove-each.py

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
