#!/usr/bin/env bash
# Runs each interpreter benchmark program in Kiv, in CPython (Debian's
# /usr/bin/python3) and in Lua 5.4, RUNS times each in turn (default 3),
# and prints the median wall times with Kiv's ratios to Python and Lua.
# Usage: bench/programs.sh [KIV_BINARY] [PROGRAM ...]
set -euo pipefail
cd "$(dirname "$0")/.."
KIV=${1:-build/kiv}
shift || true
RUNS=${RUNS:-3}
PY=/usr/bin/python3
LUA=$(command -v lua5.4 || true)
PROGRAMS=("$@")
if [ ${#PROGRAMS[@]} -eq 0 ]; then
  PROGRAMS=(fib loop block string return noreturn pick object refine strcat records mapselect floatloop floats paths)
fi

seconds() {  # runs a command, prints the wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  python3 -c "print('%.3f' % ($end - $start))"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

printf "%-10s %8s %8s %8s %7s %7s\n" program kiv python3 lua5.4 kiv/py kiv/lua
declare -A KIV_TIME
for p in "${PROGRAMS[@]}"; do
  ks=() ys=() ls=()
  for _ in $(seq "$RUNS"); do
    ks+=("$(seconds "$KIV" bench/programs/$p.kiv)")
    ys+=("$(seconds $PY bench/programs/$p.py)")
    if [ -n "$LUA" ]; then ls+=("$(seconds "$LUA" bench/programs/$p.lua)"); fi
  done
  k=$(median "${ks[@]}") y=$(median "${ys[@]}") l=-
  KIV_TIME[$p]=$k
  kl=-
  if [ -n "$LUA" ]; then
    l=$(median "${ls[@]}")
    kl=$(python3 -c "print('%.1f' % ($k / max($l, 0.001)))")
  fi
  printf "%-10s %8s %8s %8s %7.2f %7s\n" "$p" "$k" "$y" "$l" "$(python3 -c "print($k / $y)")" "$kl"
done
if [ -n "${KIV_TIME[return]:-}" ] && [ -n "${KIV_TIME[noreturn]:-}" ]; then
  printf "return / no-return in kiv: %.2f\n" "$(python3 -c "print(${KIV_TIME[return]} / ${KIV_TIME[noreturn]})")"
fi
