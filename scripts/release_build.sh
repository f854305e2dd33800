#!/usr/bin/env bash
# Builds the server and the benchmarks with the Release flags bench/ratios.sh
# uses (build-gcc-release/), without the tests: CI's check that the
# optimised build prints no warning (TERMGATE_WERROR=ON makes one fatal).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
source scripts/build_settings.sh
cmake -S . -B build-gcc-release -DCMAKE_BUILD_TYPE=Release -DTERMGATE_TESTS=OFF "${build_flags[@]}" >/dev/null
cmake --build build-gcc-release -j"$jobs"
