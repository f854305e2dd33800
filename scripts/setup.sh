#!/usr/bin/env bash
# Installs every Debian package termgate needs to build, test and benchmark.
# Idempotent; run as root on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev libboost-context-dev
  libsoci-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libfmt-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # The load generator, and the server the HTTP benchmarks are measured
  # against (bench/ratios.sh).
  wrk nginx-light
  ccache
  # The second compiler, with libFuzzer and the sanitizer runtimes (CI's
  # checked builds, scripts/fuzz.sh, scripts/sanitize.sh).
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: installed ${missing[*]}"
