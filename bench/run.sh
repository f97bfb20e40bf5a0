#!/usr/bin/env bash
# Builds the release tree and runs every benchmark program in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
for b in bench/*.kiv; do
  [ -e "$b" ] || continue
  echo "== $b"; build/kiv "$b"
done
