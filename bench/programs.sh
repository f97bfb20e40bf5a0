#!/usr/bin/env bash
# Runs each interpreter benchmark program in Kiv, in CPython (Debian's
# /usr/bin/python3) and in Lua 5.4, RUNS times each in turn (default 3),
# and prints the median wall times with Kiv's ratios to Python and Lua.
# With REFERENCE=KIV_BINARY in the environment, that build runs in the same
# rounds too, and its ratio to Python and the new build's time over its
# own are added.
# Usage: bench/programs.sh [KIV_BINARY] [PROGRAM ...]
set -euo pipefail
cd "$(dirname "$0")/.."
KIV=${1:-build/kiv}
shift || true
RUNS=${RUNS:-3}
PY=/usr/bin/python3
LUA=$(command -v lua5.4 || true)
REF=${REFERENCE:-}
PROGRAMS=("$@")
if [ ${#PROGRAMS[@]} -eq 0 ]; then
  PROGRAMS=(fib loop block string return noreturn pick object refine strcat records mapselect floatloop floats paths
            branches counted)
fi

seconds() {  # runs a command, prints the wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  python3 -c "print('%.3f' % ($end - $start))"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

ratio() { python3 -c "print('%.2f' % ($1 / max($2, 0.001)))"; }

printf "%-10s %8s %8s %8s %7s %7s" program kiv python3 lua5.4 kiv/py kiv/lua
if [ -n "$REF" ]; then printf " %8s %7s %7s" ref ref/py kiv/ref; fi
printf "\n"
declare -A KIV_TIME
for p in "${PROGRAMS[@]}"; do
  ks=() ys=() ls=() rs=()
  for _ in $(seq "$RUNS"); do
    ks+=("$(seconds "$KIV" bench/programs/$p.kiv)")
    if [ -n "$REF" ]; then rs+=("$(seconds "$REF" bench/programs/$p.kiv)"); fi
    ys+=("$(seconds $PY bench/programs/$p.py)")
    if [ -n "$LUA" ] && [ -f bench/programs/$p.lua ]; then ls+=("$(seconds "$LUA" bench/programs/$p.lua)"); fi
  done
  k=$(median "${ks[@]}") y=$(median "${ys[@]}") l=- kl=-
  KIV_TIME[$p]=$k
  if [ ${#ls[@]} -gt 0 ]; then
    l=$(median "${ls[@]}")
    kl=$(python3 -c "print('%.1f' % ($k / max($l, 0.001)))")
  fi
  printf "%-10s %8s %8s %8s %7s %7s" "$p" "$k" "$y" "$l" "$(ratio "$k" "$y")" "$kl"
  if [ -n "$REF" ]; then
    r=$(median "${rs[@]}")
    printf " %8s %7s %7s" "$r" "$(ratio "$r" "$y")" "$(ratio "$k" "$r")"
  fi
  printf "\n"
done
if [ -n "${KIV_TIME[return]:-}" ] && [ -n "${KIV_TIME[noreturn]:-}" ]; then
  printf "return / no-return in kiv: %.2f\n" "$(python3 -c "print(${KIV_TIME[return]} / ${KIV_TIME[noreturn]})")"
fi
