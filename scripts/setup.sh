#!/usr/bin/env bash
# Installs the Debian packages one purpose of termgate needs, and no more:
#
#   scripts/setup.sh serve      build and run the server (scripts/serve.sh)
#   scripts/setup.sh test       the above, the test and benchmark libraries
#                               and ccache (scripts/test.sh)
#   scripts/setup.sh checked    the above, clang with its sanitizer runtimes
#                               and llvm (scripts/sanitize.sh, scripts/fuzz.sh)
#   scripts/setup.sh bench      the test set, the load generator and the web
#                               server the HTTP ratios are measured against
#                               (bench/ratios.sh)
#
# Idempotent; installs with apt-get, so it needs root or sudo on a fresh
# Debian 12 machine. `scripts/setup.sh --list PURPOSE` prints the packages.
set -euo pipefail

serve=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev libboost-context-dev
  libsoci-dev libsqlite3-dev nlohmann-json3-dev libfmt-dev libtomlplusplus-dev
  # The operator's shell on the database file (README).
  sqlite3
)
test=("${serve[@]}" libgtest-dev libgmock-dev googletest libbenchmark-dev ccache)
checked=("${test[@]}" clang libclang-rt-14-dev llvm)
# nginx-light starts a web server on port 80 where systemd runs: never on
# the machine that only serves or tests.
bench=("${test[@]}" wrk nginx-light)

list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
case "${1:-}" in
  serve) packages=("${serve[@]}") ;;
  test) packages=("${test[@]}") ;;
  checked) packages=("${checked[@]}") ;;
  bench) packages=("${bench[@]}") ;;
  *)
    echo "usage: $0 [--list] serve|test|checked|bench" >&2
    exit 2
    ;;
esac
if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup ($1): all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup ($1): installed ${missing[*]}"
