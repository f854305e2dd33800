#!/usr/bin/env bash
# Builds termgate with its tests and runs the whole suite with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
# BUILD_JOBS bounds the build and test jobs on a shared machine.
jobs=${BUILD_JOBS:-$(nproc)}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# TERMGATE_WERROR=ON (as CI sets it) makes every warning an error.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTERMGATE_WERROR=${TERMGATE_WERROR:-OFF}" "${launcher[@]}" >/dev/null
cmake --build build -j"$jobs"
cd build
ctest --output-on-failure -j"$jobs" --timeout 300
