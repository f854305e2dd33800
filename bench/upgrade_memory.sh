#!/usr/bin/env bash
# Peak memory, peak temporary space and schema-step times of a server start
# that upgrades a large file of an earlier build: for each size, a copy of
# the schema-8 fixture (tests/access/fixtures/schema8.db, written by the
# schema-8 build) is given the server's page size and filled with that many
# access events as that build stored them, then the server is started on it
# and stopped once it listens. With FORM=schema5 the schema-5 fixture and
# its events (access_events_schema5.sql) are taken instead; with FORM=crlf the
# schema-12 fixture crlf_schema12.db and attendance punches of which one in
# 32 holds the CR of a CR LF line end (crlf_punches.sql), for the step that
# takes it off; with FORM=twins the same fixture and that many template rows
# stored twice, once with the CR (template_twins.sql), for that step's fold
# of twins; with FORM=marks a schema-11 fixture
# (type9_deleted_schema11.db) and that many punches marked for step 12 to
# take off, among twice as many others (marked_punches.sql). /usr/bin/time
# gives the peak resident set of the whole run; the server's console gives
# each step's time. The temporary space is the largest sum, over polls every
# 20 ms, of the sizes of the files the server holds open in its own TMPDIR
# (SQLite unlinks them at once, so only their open handles show them).
#
#   bench/upgrade_memory.sh [BINARY] [SIZES]
#   bench/upgrade_memory.sh build-release/termgate "400000 2000000"
#
# BINARY defaults to build-release/termgate (a Release build:
# cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release, target termgate).
# PORT (18196) is the loopback port the server is given; TMPDIR, where the
# files (about 110 MB per million events) and the server's sort files go.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$root/build-release/termgate}")
sizes=${2:-"400000 2000000"}
port=${PORT:-18196}
form=${FORM:-schema8}
fixture=$form.db
case $form in
  schema8) events_sql=access_events.sql ;;
  schema5) events_sql=access_events_schema5.sql ;;
  crlf) events_sql=crlf_punches.sql fixture=crlf_schema12.db ;;
  twins) events_sql=template_twins.sql fixture=crlf_schema12.db ;;
  marks) events_sql=marked_punches.sql fixture=type9_deleted_schema11.db ;;
  *) echo "FORM is schema8, schema5, crlf, twins or marks" >&2; exit 1 ;;
esac
for tool in sqlite3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
pid=""
stop() { [[ -n $pid ]] && kill -TERM $(cat "/proc/$pid/task/$pid/children" 2>/dev/null) 2>/dev/null; wait; }
trap 'stop; rm -rf "$work"' EXIT

# The file takes the server's page size (the fixture has small ones), then
# the events.
fill() {
  local db=$1 n=$2
  sqlite3 "$db" >/dev/null <<EOF
PRAGMA journal_mode = DELETE;
PRAGMA page_size = 16384;
VACUUM;
PRAGMA journal_mode = WAL;
EOF
  sqlite3 -cmd ".parameter set :events $n" "$db" <"$root/tests/access/fixtures/$events_sql"
  sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
}

# The largest sum of the sizes of the server's open files in folder $2. Two
# processes a poll whatever the number of files, so that a loaded machine
# still polls often (a step's journal copies peak at its end).
temporary_peak() {
  local server=$1 folder=$2 peak=0 sum size
  while kill -0 "$server" 2>/dev/null; do
    sum=0
    for size in $(find /proc/"$server"/fd -lname "$folder/*" -exec stat -L -c %s {} + 2>/dev/null); do
      sum=$((sum + size))
    done
    ((sum > peak)) && peak=$sum
    sleep 0.02
  done
  echo $((peak / 1048576))
}

printf '%-10s %-14s %-14s %-10s %s\n' events "peak RSS MiB" "peak tmp MiB" "start s" "schema steps"
for n in $sizes; do
  db=$work/site-$n.db
  cp "$root/tests/access/fixtures/$fixture" "$db"
  rm -rf "$work/tmp"
  mkdir "$work/tmp"
  fill "$db" "$n"
  cat >"$work/termgate.toml" <<EOF
ADDITION_FILE_ROOT = "$work/files"
[server]
host = "127.0.0.1"
port = $port
[database]
path = "$db"
[files]
logs = "$work/logs"
photos = "$work/photos"
EOF
  : >"$work/console.txt"
  began=$(date +%s.%N)
  (cd "$work" && TMPDIR=$work/tmp exec /usr/bin/time -v -o "$work/time.txt" "$binary" --config "$work/termgate.toml" \
    >"$work/console.txt" 2>&1) &
  pid=$!
  until [[ -n $(cat "/proc/$pid/task/$pid/children" 2>/dev/null) ]] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.005; done
  server=$(awk '{print $1}' "/proc/$pid/task/$pid/children" 2>/dev/null)
  temporary_peak "$server" "$work/tmp" >"$work/tmp-peak.txt" &
  poller=$!
  until grep -q "listening" "$work/console.txt"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$work/console.txt" >&2
      exit 1
    fi
    sleep 0.05
  done
  listening=$(date +%s.%N)
  # /usr/bin/time's child is the server: stop it, and time reports.
  kill -TERM $(cat "/proc/$pid/task/$pid/children") || true
  wait "$pid" || true
  pid=""
  wait "$poller" || true
  peak=$(awk '/Maximum resident set size/ {printf "%.0f", $NF / 1024}' "$work/time.txt")
  steps=$(grep -o 'schema step [0-9]*: [^:]*: [0-9.]* s' "$work/console.txt" |
    sed -E 's/schema step ([0-9]+): [^:]*: ([0-9.]+) s/\1: \2 s/' | paste -sd ' ')
  printf '%-10s %-14s %-14s %-10.2f %s\n' "$n" "$peak" "$(cat "$work/tmp-peak.txt")" \
    "$(awk "BEGIN {print $listening - $began}")" "$steps"
  rm -f "$db" "$db-wal" "$db-shm"
done
