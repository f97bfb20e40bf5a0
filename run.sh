#!/usr/bin/env bash
# Installs what is missing, builds a release build into build/ and starts Kiv.
# Usage: ./run.sh [options] [script.kiv [args...]]
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
exec build/kiv "$@"
