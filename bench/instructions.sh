#!/usr/bin/env bash
# Counts the machine instructions each interpreter program of
# bench/programs/ runs (callgrind), in one or two builds, with start-up
# (an empty script) subtracted: the figure to compare on a loaded machine,
# where wall times move by more than the differences being measured.
# The programs are scaled down first (every integer literal of 5 digits
# or more divided by SCALE, default 10; fib's argument lowered by 5), so
# that callgrind finishes in seconds.
# Usage: bench/instructions.sh KIV_BINARY [REFERENCE_BINARY] [-- PROGRAM ...]
set -euo pipefail
cd "$(dirname "$0")/.."
KIV=$1
shift
REF=
if [ $# -gt 0 ] && [ "$1" != "--" ]; then REF=$1; shift; fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then shift; fi
PROGRAMS=("$@")
if [ ${#PROGRAMS[@]} -eq 0 ]; then
  PROGRAMS=(fib loop block string return noreturn pick object refine strcat records mapselect floatloop floats
            paths branches counted)
fi
SCALE=${SCALE:-10}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

count() {  # prints the instructions of running [binary] on [script]
  valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.out" "$1" "$2" > /dev/null 2> "$TMP/cg.err"
  grep -o 'refs: *[0-9,]*' "$TMP/cg.err" | tr -dc '0-9'
}

scaled() {  # writes the scaled copy of program [name], prints its path
  local out="$TMP/$1.kiv"
  python3 - "bench/programs/$1.kiv" "$out" "$SCALE" "$1" <<'EOF'
import re, sys
src, out, scale, name = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
text = open(src).read()
head, _, body = text.partition(']')  # the header keeps its title
body = re.sub(r'(?<![\w.])(\d{5,})(?![\w.])', lambda m: str(max(1, int(m.group(1)) // scale)), body)
if name == 'fib':
    body = re.sub(r'fib (\d+)\s*$', lambda m: 'fib %d\n' % (int(m.group(1)) - 5), body)
open(out, 'w').write(head + ']' + body)
EOF
  echo "$out"
}

printf 'Kiv [] 1\n' > "$TMP/empty.kiv"
base_new=$(count "$KIV" "$TMP/empty.kiv")
base_ref=
if [ -n "$REF" ]; then base_ref=$(count "$REF" "$TMP/empty.kiv"); fi
printf "start-up: %'d instructions%s\n" "$base_new" "${REF:+ (reference: $(printf "%'d" "$base_ref"))}"
if [ -n "$REF" ]; then
  printf "%-10s %15s %15s %7s\n" program reference new new/ref
else
  printf "%-10s %15s\n" program instructions
fi
for p in "${PROGRAMS[@]}"; do
  script=$(scaled "$p")
  n=$(( $(count "$KIV" "$script") - base_new ))
  if [ -n "$REF" ]; then
    r=$(( $(count "$REF" "$script") - base_ref ))
    printf "%-10s %'15d %'15d %7.3f\n" "$p" "$r" "$n" "$(python3 -c "print($n / $r)")"
  else
    printf "%-10s %'15d\n" "$p" "$n"
  fi
done
