#!/usr/bin/env bash
# Builds termgate and starts it: SQLite under ./data/, settings from
# ./termgate.toml when present, else the built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh serve
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERMGATE_TESTS=OFF -DTERMGATE_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target termgate
if [ -f termgate.toml ]; then
  exec ./build/termgate --config termgate.toml "$@"
fi
exec ./build/termgate "$@"
