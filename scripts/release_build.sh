#!/usr/bin/env bash
# Builds the server and the benchmarks with the Release flags bench/ratios.sh
# uses (build-gcc-release/), without the tests: CI's check that the
# optimised build prints no warning (TERMGATE_WERROR=ON makes one fatal).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=${BUILD_JOBS:-$(nproc)}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-gcc-release -DCMAKE_BUILD_TYPE=Release -DTERMGATE_TESTS=OFF \
  "-DTERMGATE_WERROR=${TERMGATE_WERROR:-OFF}" "${launcher[@]}" >/dev/null
cmake --build build-gcc-release -j"$jobs"
