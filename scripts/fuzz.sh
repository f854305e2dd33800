#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan, libFuzzer) and runs each for
# SECONDS, at most JOBS at a time, at low priority. Fails when a target
# finds a crash, a sanitizer report or a hang; the input that did it is kept
# under build-clang-asan/fuzz-findings/<target>/.
#
#   scripts/fuzz.sh [SECONDS [JOBS [TARGET...]]]    (defaults: 20 s, 2 jobs, all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build_jobs=${BUILD_JOBS:-$(nproc)}
jobs=${2:-2}
shift $(( $# < 2 ? $# : 2 ))

bash scripts/setup.sh checked
build=build-clang-asan
bash scripts/sanitize.sh asan --configure

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ls fuzz/*.cpp | xargs -n1 basename | sed 's/\.cpp$//')
fi
# A moved fuzz folder must not pass as "no target failed".
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz target found under fuzz/" >&2
  exit 1
fi
cmake --build "$build" -j"$build_jobs" --target "${targets[@]/#/fuzz_}" >/dev/null

run_one() {
  local t=$1
  local corpus="$build/fuzz-corpus/$t" findings="$build/fuzz-findings/$t" log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  # New inputs go to the build's corpus; the committed seeds are read only.
  # stdout/stderr of the code under test are closed (console lines);
  # libFuzzer and the sanitizers keep their own copy of stderr.
  if nice -n 10 "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -close_fd_mask=3 -print_final_stats=1 -dict="fuzz/dict/$t.dict" -artifact_prefix="$findings/" \
       "$corpus" "fuzz/seeds/$t" >"$log" 2>&1; then
    echo "fuzz $t: ok, $(grep -ao 'number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') executions in ${seconds} s"
  else
    echo "fuzz $t: FAILED (log $log)"
    grep -aE '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|==[0-9]+== ERROR: libFuzzer)' "$log" | head -5 || true
    grep -aE 'Test unit written to' "$log" || true
    return 1
  fi
}

status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
