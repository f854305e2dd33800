#!/usr/bin/env bash
# Sanitizer builds and their test runs, each in a build folder of its own:
#
#   scripts/sanitize.sh asan   clang, AddressSanitizer + UndefinedBehaviorSanitizer
#                              (float-cast-overflow included), with libFuzzer's
#                              instrumentation so scripts/fuzz.sh shares the build;
#                              runs the whole suite.
#   scripts/sanitize.sh tsan   GCC, ThreadSanitizer; runs the test files that
#                              start the server, threads or a second database
#                              connection.
#   scripts/sanitize.sh asan --configure   configure only
#
# Any sanitizer report fails the test it happens in, and so the run.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?asan or tsan}
bash scripts/setup.sh checked
source scripts/build_settings.sh

# -O1 and line tables only: the sanitizers' advice; reports still name file
# and line.
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DTERMGATE_BENCH=OFF
        "${build_flags[@]}")

case "$mode" in
  asan)
    build=build-clang-asan
    cmake -S . -B "$build" "${common[@]}" -DCMAKE_CXX_COMPILER=clang++ \
      -DTERMGATE_FUZZ=ON -DTERMGATE_SANITIZE=address,undefined,float-cast-overflow >/dev/null
    [ "${2:-}" = --configure ] && exit 0
    # The fuzz targets are built by scripts/fuzz.sh.
    cmake --build "$build" -j"$jobs" --target termgate_tests
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  tsan)
    build=build-gcc-tsan
    # Only the test files that start the HTTP server, worker threads or a
    # second database connection; in the others only the test's own thread
    # talks to the database's writer threads (opening a database starts
    # them, and the server tests run them too), so they would gain nothing
    # from ThreadSanitizer but build and run time. The
    # configuration finds them by what they include, themselves or through
    # the tests' fixtures (the markers are in cmake/test_list.cmake), and
    # fails when it finds none.
    if ! out=$(cmake -S . -B "$build" "${common[@]}" -DCMAKE_CXX_COMPILER=g++ -DTERMGATE_SANITIZE=thread \
                 -DTERMGATE_THREADED_TESTS=ON -DTERMGATE_TEST_LIST= -DTERMGATE_TEST_FILES= 2>&1); then
      echo "$out" >&2
      exit 1
    fi
    grep -o 'termgate_tests: .*' <<<"$out"
    [ "${2:-}" = --configure ] && exit 0
    cmake --build "$build" -j"$jobs" --target termgate_tests
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ;;
  *)
    echo "usage: $0 asan|tsan [--configure]" >&2
    exit 2
    ;;
esac

cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 300
