#!/usr/bin/env bash
# The throughput ratios of termgate, each measured side by side with its
# ceiling in one run on this machine: nginx serving a trivial answer, the
# raw one-transaction insert on the same database file, the idle poll of
# the same server. Builds the Release benchmarks and the server if needed
# (build-release/), starts and stops every server itself, prints a table of
# ratios with their targets and saves it. See bench/README.md.
#
#   bench/ratios.sh                       # 10 s runs, 3 repetitions
#   DURATION=3 REPS=1 bench/ratios.sh     # a quick look
#
# Settings (environment): DURATION (seconds per load run, 10),
# UPLOAD_DURATION (DURATION), REPS (3), WORKERS (server workers and nginx
# workers, one per core), CONNECTIONS (64), WRK_THREADS (4),
# POLL_DEVICES (devices the polls spread over, 20000), WARMUP (10),
# IDLE_CONNECTIONS (10000), SHARED (employees shared by all devices in
# the second upload shape, 500), UNKNOWN (its share of unknown PINs, 0.2),
# POPULATE (punches in the table for the third shape, 2000000), BUILD_DIR (build-release), OUT_DIR
# (BUILD_DIR/bench-results), JOBS (build jobs, 4), SERVER_CPUS and
# LOAD_CPUS (taskset core lists for the servers and for the load, unset:
# no pinning).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-release}
DURATION=${DURATION:-10}
UPLOAD_DURATION=${UPLOAD_DURATION:-$DURATION}
REPS=${REPS:-3}
WORKERS=${WORKERS:-$(nproc)}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-4}
POLL_DEVICES=${POLL_DEVICES:-20000}
WARMUP=${WARMUP:-10}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
SHARED=${SHARED:-500}
UNKNOWN=${UNKNOWN:-0.2}
POPULATE=${POPULATE:-2000000}
OUT_DIR=${OUT_DIR:-$BUILD_DIR/bench-results}
JOBS=${JOBS:-4}
LUA=$ROOT/bench/poll.lua

die() {
  echo "ratios: $*" >&2
  exit 1
}
say() { echo "== $*"; }

# --- tools -----------------------------------------------------------------
bash "$ROOT/scripts/setup.sh" bench
command -v wrk >/dev/null || die "wrk is missing (Debian package wrk; scripts/setup.sh bench installs it)"
NGINX=$(command -v nginx || true)
[ -n "$NGINX" ] || [ ! -x /usr/sbin/nginx ] || NGINX=/usr/sbin/nginx
[ -n "$NGINX" ] || die "nginx is missing (Debian package nginx-light; scripts/setup.sh bench installs it)"
command -v sqlite3 >/dev/null || die "sqlite3 is missing (Debian package sqlite3)"
command -v cmake >/dev/null || die "cmake is missing (scripts/setup.sh bench)"
server_pin=() load_pin=()
[ -z "${SERVER_CPUS:-}" ] || server_pin=(taskset -c "$SERVER_CPUS")
[ -z "${LOAD_CPUS:-}" ] || load_pin=(taskset -c "$LOAD_CPUS")

# 10,000 kept-alive connections need descriptors on both ends.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -gt $((IDLE_CONNECTIONS + 1000)) ] ||
  die "descriptor limit $(ulimit -n) is too low for $IDLE_CONNECTIONS connections (raise ulimit -n)"

# --- build -----------------------------------------------------------------
say "building the Release benchmarks in $BUILD_DIR"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  launcher=()
  ! command -v ccache >/dev/null || launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$JOBS" --target termgate bench_http_baseline bench_upload bench_keepalive_memory \
  >"$BUILD_DIR/ratios-build.log" 2>&1 || { tail -30 "$BUILD_DIR/ratios-build.log"; die "build failed"; }

# --- processes and clean-up ------------------------------------------------
WORK=$(mktemp -d /tmp/termgate-ratios.XXXXXX)
mkdir -p "$OUT_DIR"
STAMP=$(date -u +%Y%m%d-%H%M%S)
LOG_DIR=$OUT_DIR/ratios-$STAMP
mkdir -p "$LOG_DIR"
declare -a STARTED=()

stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do stop_pid "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "ratios: interrupted" >&2; exit 130' INT TERM

# A loopback port nothing listens on.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if ! { exec 3<>"/dev/tcp/127.0.0.1/$p"; } 2>/dev/null; then
      echo "$p"
      return
    fi
    exec 3<&-
  done
  die "no free port found"
}

# The body of GET http://127.0.0.1:PORT/PATH, or nothing.
http_body() {
  local reply
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 0
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$2" >&3
  reply=$(timeout 10 cat <&3 || true)
  exec 3<&-
  case $reply in *$'\r\n\r\n'*) printf '%s' "${reply#*$'\r\n\r\n'}" ;; esac
}

# Waits until `pattern` shows in `file`, while process `pid` lives.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4
  for _ in $(seq 300); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$file" >&2; die "$what stopped during start-up"; }
    sleep 0.1
  done
  cat "$file" >&2
  die "$what did not start within 30 s"
}

# nginx with its own prefix: a trivial answer on every path. Another
# process may take the port first: then it tries another.
start_nginx() {
  local attempt
  for attempt in 1 2 3 4 5; do
    try_nginx && return
  done
  die "nginx did not start"
}
try_nginx() {
  local dir=$WORK/nginx
  rm -rf "$dir"
  mkdir -p "$dir/logs" "$dir/tmp"
  NGINX_PORT=$(free_port)
  cat >"$dir/nginx.conf" <<EOF
worker_processes $WORKERS;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_timeout 300;
  keepalive_requests 100000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  default_type text/plain;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "OK"; }
  }
}
EOF
  "${server_pin[@]}" "$NGINX" -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" >"$dir/console.log" 2>&1 &
  NGINX_PID=$!
  STARTED+=("$NGINX_PID")
  for _ in $(seq 100); do
    if [ "$(http_body "$NGINX_PORT" /)" = OK ]; then
      NGINX_URL=http://127.0.0.1:$NGINX_PORT
      return 0
    fi
    if ! kill -0 "$NGINX_PID" 2>/dev/null; then
      cat "$dir/console.log" "$dir/logs/error.log" >&2
      return 1
    fi
    sleep 0.1
  done
  die "nginx does not answer on port $NGINX_PORT"
}

# The trivial handler behind termgate's own server stack.
start_trivial() {
  local log=$WORK/trivial.log
  "${server_pin[@]}" "$BUILD_DIR/bench_http_baseline" --serve-only 1000000 --workers "$WORKERS" >"$log" 2>&1 &
  TRIVIAL_PID=$!
  STARTED+=("$TRIVIAL_PID")
  wait_for_line "$log" "^serving http" "$TRIVIAL_PID" "bench_http_baseline"
  TRIVIAL_URL=$(sed -n 's/^serving \(http:[^ ]*\) .*/\1/p' "$log")
}

# The real termgate binary on its own database; sets TG_PID, TG_URL, TG_DB
# of the instance named `name`. The database keeps what an earlier instance
# of the same name left.
start_termgate() {
  local name=$1 workers=$2 dir=$WORK/$1
  mkdir -p "$dir"
  cat >"$dir/termgate.toml" <<EOF
ADDITION_FILE_ROOT = "$dir/files"
[server]
host = "127.0.0.1"
port = 0
workers = $workers
idle_timeout = 600
max_connections = $((IDLE_CONNECTIONS + 2048))
max_connections_per_address = $((IDLE_CONNECTIONS + 2048))
[database]
path = "$dir/termgate.db"
full_sync = true
[files]
logs = "$dir/logs"
photos = "$dir/photos"
EOF
  local log=$dir/console-$(date +%s%N).log
  "${server_pin[@]}" "$BUILD_DIR/termgate" --config "$dir/termgate.toml" >"$log" 2>&1 &
  TG_PID=$!
  STARTED+=("$TG_PID")
  wait_for_line "$log" "termgate listening on" "$TG_PID" "termgate ($name)"
  local port
  port=$(sed -n 's/.*termgate listening on http:\/\/[^:]*:\([0-9]*\)\/.*/\1/p' "$log" | head -1)
  TG_URL=http://127.0.0.1:$port
  TG_DB=$dir/termgate.db
}

sql() { sqlite3 -cmd ".timeout 30000" "$1" "$2"; }

# An ordinary area and POLL_DEVICES attendance terminals in it, once, as
# devices that have talked to the server before: with the option a first
# poll would store (one durable write per device, not what an idle poll
# costs).
seed_devices() {
  local db=$1
  [ "$(sql "$db" "SELECT COUNT(*) FROM vantic_terminal WHERE sn LIKE 'BENCH%'")" -ge "$POLL_DEVICES" ] && return
  sql "$db" "BEGIN;
INSERT INTO personnel_area (area_code, area_name, is_default) VALUES ('bench', 'Bench', 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $POLL_DEVICES - 1)
INSERT INTO vantic_terminal (sn, alias, area_id, product_type)
SELECT printf('BENCH%06d', i), 'bench ' || i, (SELECT id FROM personnel_area WHERE area_code = 'bench'), 1 FROM n;
INSERT INTO vantic_terminalparameter (terminal_id, param_name, param_value)
SELECT id, 'UserCardCount', '' FROM vantic_terminal WHERE sn LIKE 'BENCH%';
COMMIT;"
}

check_poll() {
  local answer
  answer=$(http_body "${1##*:}" "/vantic/getrequest?SN=BENCH000000")
  [ "$answer" = OK ] || die "an idle poll of $1 answered '$answer', not OK"
}

# --- load runs -------------------------------------------------------------
# run_wrk LABEL URL CONNECTIONS SCRIPT|- [VAR=value...]: the wrk output is
# kept in LOG_DIR/LABEL.txt; sets RPS, P99_MS, WRK_ERRORS.
RUN_NO=0
run_wrk() {
  local label=$1 url=$2 conns=$3 script=$4 duration=${DURATION}
  shift 4
  local args=(-t"$WRK_THREADS" -c"$conns" -d"${duration}s" --timeout 10s --latency)
  [ "$script" = - ] || args+=(-s "$script")
  RUN_NO=$((RUN_NO + 1))
  local out
  out=$LOG_DIR/$(printf '%02d' "$RUN_NO")-$label.txt
  env POLL_DEVICES="$POLL_DEVICES" "$@" "${load_pin[@]}" wrk "${args[@]}" "$url" >"$out" 2>&1 ||
    { cat "$out" >&2; die "wrk failed ($label)"; }
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  [ -n "$RPS" ] || { cat "$out" >&2; die "no rate in the wrk output ($label)"; }
  P99_MS=$(awk '$1 == "99%" {v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000; print v}' "$out")
  WRK_ERRORS=$(grep -E "Socket errors|Non-2xx" "$out" | tr -s ' ' | paste -sd';' - || true)
  printf '   %-28s %10.0f req/s  p99 %8.2f ms  %s\n' "$label" "$RPS" "$P99_MS" "$WRK_ERRORS"
}

warm() {
  local save=$DURATION
  DURATION=$WARMUP
  run_wrk "warm-up-$1" "$2" "$CONNECTIONS" "$LUA" >/dev/null
  DURATION=$save
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", (b > 0 ? a / b : 0)}'; }

# --- run -------------------------------------------------------------------
{
  echo "termgate ratios, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "$(nproc) cores, $WORKERS workers, wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s, $REPS repetitions,"
  echo "polls over $POLL_DEVICES devices, uploads ${UPLOAD_DURATION}s; raw output in $LOG_DIR"
} | tee "$LOG_DIR/header.txt"

say "starting nginx, the trivial handler, termgate with $WORKERS workers and with 1"
start_nginx
start_trivial
start_termgate many "$WORKERS"
TG_MANY_PID=$TG_PID TG_MANY_URL=$TG_URL TG_MANY_DB=$TG_DB
seed_devices "$TG_MANY_DB"
check_poll "$TG_MANY_URL"
start_termgate one 1
TG_ONE_PID=$TG_PID TG_ONE_URL=$TG_URL
seed_devices "$TG_DB"
check_poll "$TG_ONE_URL"
echo "   nginx $NGINX_URL, trivial $TRIVIAL_URL, termgate $TG_MANY_URL ($WORKERS workers), $TG_ONE_URL (1 worker)"
warm many "$TG_MANY_URL"
warm one "$TG_ONE_URL"

declare -a R_NGINX=() R_TRIVIAL=() R_NGINX_POLL=() R_IDLE=() R_IDLE_ONE=() Q_TRIVIAL=() Q_IDLE=() Q_SCALE=()
declare -a R_NGINX_512=() P_NGINX_512=() R_IDLE_512=() P_IDLE_512=()
for rep in $(seq "$REPS"); do
  say "repetition $rep of $REPS: requests/s side by side"
  run_wrk nginx "$NGINX_URL/vantic/ping" "$CONNECTIONS" -
  R_NGINX+=("$RPS")
  run_wrk trivial "$TRIVIAL_URL" "$CONNECTIONS" -
  R_TRIVIAL+=("$RPS")
  run_wrk nginx-poll-script "$NGINX_URL" "$CONNECTIONS" "$LUA"
  R_NGINX_POLL+=("$RPS")
  run_wrk idle-poll "$TG_MANY_URL" "$CONNECTIONS" "$LUA"
  R_IDLE+=("$RPS")
  run_wrk idle-poll-1-worker "$TG_ONE_URL" "$CONNECTIONS" "$LUA"
  R_IDLE_ONE+=("$RPS")
  Q_TRIVIAL+=("$(ratio "${R_TRIVIAL[-1]}" "${R_NGINX[-1]}")")
  Q_IDLE+=("$(ratio "${R_IDLE[-1]}" "${R_NGINX_POLL[-1]}")")
  Q_SCALE+=("$(ratio "${R_IDLE[-1]}" "${R_IDLE_ONE[-1]}")")
  run_wrk nginx-poll-script-c512 "$NGINX_URL" 512 "$LUA"
  R_NGINX_512+=("$RPS") P_NGINX_512+=("$P99_MS")
  run_wrk idle-poll-c512 "$TG_MANY_URL" 512 "$LUA"
  R_IDLE_512+=("$RPS") P_IDLE_512+=("$P99_MS")
done
stop_pid "$TG_ONE_PID"

# Every poll finds one command: each device gets enough "REBOOT" commands
# (a command that ends its batch, so a poll delivers exactly one) for one
# and a half times the idle rate; they are closed again after the run.
declare -a R_COUNT_IDLE=() R_DELIVER=() Q_DELIVER=() DELIVER_NOTES=()
for rep in $(seq "$REPS"); do
  say "repetition $rep of $REPS: polls that deliver a command against idle polls"
  run_wrk idle-poll-counted "$TG_MANY_URL" "$CONNECTIONS" "$LUA" POLL_COUNT=1
  out=$LOG_DIR/$(printf '%02d' "$RUN_NO")-idle-poll-counted.txt
  idle_rate=$RPS
  grep -q "POLLCOUNT delivered=0 idle=[1-9][0-9]* other=0" "$out" || DELIVER_NOTES+=("idle run: $(grep POLLCOUNT "$out")")
  per_device=$(awk -v r="$idle_rate" -v d="$DURATION" -v n="$POLL_DEVICES" 'BEGIN {k = int(1.5 * r * d / n) + 2; print k}')
  sql "$TG_MANY_DB" "BEGIN;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $per_device)
INSERT INTO vantic_terminalcommand (terminal_id, content, commit_time)
SELECT t.id, 'REBOOT', datetime('now', 'localtime') FROM k, vantic_terminal t WHERE t.sn LIKE 'BENCH%' ORDER BY k.i, t.id;
COMMIT;"
  # The queueing wrote hundreds of MB of log: copied into the file first,
  # so the run measures the polls, not the copying of the set-up's rows.
  sql "$TG_MANY_DB" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
  run_wrk delivering-poll "$TG_MANY_URL" "$CONNECTIONS" "$LUA" POLL_COUNT=1
  out=$LOG_DIR/$(printf '%02d' "$RUN_NO")-delivering-poll.txt
  delivered=0 idle=0 other=0
  read -r delivered idle other < <(sed -n 's/^POLLCOUNT delivered=\([0-9]*\) idle=\([0-9]*\) other=\([0-9]*\)/\1 \2 \3/p' "$out") || true
  total=$((delivered + idle + other))
  rate=$(awk -v r="$RPS" -v d="$delivered" -v t="$total" 'BEGIN {printf "%.1f", (t > 0 ? r * d / t : 0)}')
  R_COUNT_IDLE+=("$idle_rate") R_DELIVER+=("$rate")
  Q_DELIVER+=("$(ratio "$rate" "$idle_rate")")
  [ "$idle" = 0 ] && [ "$other" = 0 ] ||
    DELIVER_NOTES+=("delivering run $rep: $idle idle and $other other answers among $total ($per_device commands per device)")
  echo "   $per_device commands per device queued; delivered $delivered, idle $idle, other $other"
  sql "$TG_MANY_DB" "UPDATE vantic_terminalcommand SET return_value = 0 WHERE return_value IS NULL"
  sql "$TG_MANY_DB" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
done
stop_pid "$TG_MANY_PID"

# A fresh server; connections poll 512 devices whose records are cached
# before the first reading, so the figure is the connections' own.
say "memory per idle keep-alive connection ($IDLE_CONNECTIONS connections)"
start_termgate many "$WORKERS"
MEM_PID=$TG_PID
POLL_DEVICES=512 warm memory "$TG_URL"
mem_out=$LOG_DIR/keepalive-memory.txt
"$BUILD_DIR/bench_keepalive_memory" --port "${TG_URL##*:}" --pid "$MEM_PID" --connections "$IDLE_CONNECTIONS" \
  --serials BENCH --devices 512 --settle 3 >"$mem_out" 2>&1 || true
cat "$mem_out" | sed 's/^/   /'
MEM_BYTES=$(sed -n 's/^RESULT .*per_connection_bytes=\([-0-9]*\).*/\1/p' "$mem_out")
MEM_OPEN=$(sed -n 's/^RESULT .*open=\([0-9]*\).*/\1/p' "$mem_out")
stop_pid "$MEM_PID"

# Uploads: bench_upload runs the server stack with the real route table, its
# client devices from a process of their own, and the raw insert on a copy
# of the same file. Three shapes: each device's own 50 people; SHARED
# employees shared by all devices with a share UNKNOWN of PINs naming no
# employee; the same on a file already holding POPULATE punches.
declare -a U32=() U256=() P32=() S32=() S256=() SP32=() F32=() FP32=() UPLOAD_CHECKS=() RAW_RATES=()
declare -a UP32_RATES=() UP256_RATES=() SH32_RATES=() SH256_RATES=() FULL32_RATES=() FULL_RAW_RATES=()
UPLOAD_LOST=0
run_upload() {
  local label=$1 devices=$2
  shift 2
  RUN_NO=$((RUN_NO + 1))
  local out
  out=$LOG_DIR/$(printf '%02d' "$RUN_NO")-upload-$label-$devices.txt
  "${server_pin[@]}" "$BUILD_DIR/bench_upload" --devices "$devices" --duration "$UPLOAD_DURATION" \
    --workers "$WORKERS" "$@" >"$out" 2>&1 || true
  line=$(grep '^RESULT' "$out" || true)
  [ -n "$line" ] || { cat "$out" >&2; die "bench_upload gave no result ($label, $devices devices)"; }
  grep -v '^RESULT' "$out" | sed 's/^/   /'
  local acked rows timeouts
  acked=$(field acknowledged) rows=$(field rows) timeouts=$(field timeouts)
  UPLOAD_CHECKS+=("$label, $devices devices, run $rep: acknowledged $acked, rows $rows ($((rows - acked)) more), client time-outs $timeouts")
  [ "$rows" -ge "$acked" ] || UPLOAD_LOST=1
}
field() { sed -n "s/.* $1=\([-0-9.]*\).*/\1/p" <<<"$line"; }
SHAPE=(--shared "$SHARED" --unknown "$UNKNOWN")
for rep in $(seq "$REPS"); do
  for devices in 32 256; do
    say "repetition $rep of $REPS: uploads from $devices devices, each of its own 50 people"
    run_upload own "$devices"
    RAW_RATES+=("$(field raw_per_s)")
    if [ "$devices" = 32 ]; then
      U32+=("$(field ratio)") P32+=("$(field p99_ms)") UP32_RATES+=("$(field punches_per_s)")
    else
      U256+=("$(field ratio)") UP256_RATES+=("$(field punches_per_s)")
    fi
    say "repetition $rep of $REPS: uploads from $devices devices, $SHARED employees shared, $UNKNOWN of PINs unknown"
    run_upload shared "$devices" "${SHAPE[@]}"
    if [ "$devices" = 32 ]; then
      S32+=("$(field ratio)") SP32+=("$(field p99_ms)") SH32_RATES+=("$(field punches_per_s)")
    else
      S256+=("$(field ratio)") SH256_RATES+=("$(field punches_per_s)")
    fi
  done
  say "repetition $rep of $REPS: the shared shape from 32 devices on $POPULATE punches"
  run_upload populated 32 "${SHAPE[@]}" --populate "$POPULATE"
  F32+=("$(field ratio)") FP32+=("$(field p99_ms)") FULL32_RATES+=("$(field punches_per_s)")
  FULL_RAW_RATES+=("$(field raw_per_s)")
done

# --- the table -------------------------------------------------------------
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
  ok = (op == ">=" ? v >= t : (op == "<" ? v < t : v <= t)); print (v == "" ? "n/a" : (ok ? "PASS" : "FAIL"))}'; }
row() { printf '%-46s %12s %10s  %s\n' "$1" "$2" "$3 $4" "$(verdict "$2" "$3" "$4")"; }
fmt2() { awk -v v="$1" 'BEGIN {printf "%.2f", v}'; }
fmt0() { awk -v v="$1" 'BEGIN {printf "%.0f", v}'; }
{
  echo
  echo "ratio (median of $REPS, each side by side)           value     target  result"
  row "trivial handler / nginx" "$(fmt2 "$(median "${Q_TRIVIAL[@]}")")" ">=" 0.6
  row "idle poll / nginx (same poll script)" "$(fmt2 "$(median "${Q_IDLE[@]}")")" ">=" 0.4
  row "idle poll, $WORKERS workers / 1 worker" "$(fmt2 "$(median "${Q_SCALE[@]}")")" ">=" 4
  row "idle poll p99 at 512 connections (ms)" "$(fmt2 "$(median "${P_IDLE_512[@]}")")" "<" 20
  row "uploads from 32 devices / raw insert" "$(fmt2 "$(median "${U32[@]}")")" ">=" 0.5
  row "uploads from 256 devices / raw insert" "$(fmt2 "$(median "${U256[@]}")")" ">=" 0.5
  row "upload p99 at 32 devices (ms)" "$(fmt2 "$(median "${P32[@]}")")" "<" 100
  row "shared employees: 32 devices / raw insert" "$(fmt2 "$(median "${S32[@]}")")" ">=" 0.5
  row "shared employees: 256 devices / raw insert" "$(fmt2 "$(median "${S256[@]}")")" ">=" 0.5
  row "shared employees: p99 at 32 devices (ms)" "$(fmt2 "$(median "${SP32[@]}")")" "<" 100
  row "on $POPULATE punches: 32 devices / raw insert" "$(fmt2 "$(median "${F32[@]}")")" ">=" 0.35
  printf '%-46s %12s %10s  %s\n' "acknowledged punches all in the table" \
    "$([ "$UPLOAD_LOST" = 0 ] && echo yes || echo NO)" "yes" "$([ "$UPLOAD_LOST" = 0 ] && echo PASS || echo FAIL)"
  row "delivering poll / idle poll" "$(fmt2 "$(median "${Q_DELIVER[@]}")")" ">=" 0.25
  if [ -n "$MEM_BYTES" ] && [ "${MEM_OPEN:-0}" = "$IDLE_CONNECTIONS" ]; then
    row "bytes per idle keep-alive connection" "$MEM_BYTES" "<=" 4096
  else
    printf '%-46s %12s %10s  %s\n' "bytes per idle keep-alive connection" "${MEM_BYTES:-?}" "<= 4096" \
      "FAIL (${MEM_OPEN:-0} of $IDLE_CONNECTIONS connections open)"
  fi
  echo
  echo "raw figures (medians; requests/s unless named)"
  printf '  %-44s %s\n' "nginx, trivial config" "$(fmt0 "$(median "${R_NGINX[@]}")")"
  printf '  %-44s %s\n' "termgate trivial handler" "$(fmt0 "$(median "${R_TRIVIAL[@]}")")"
  printf '  %-44s %s\n' "nginx, poll script" "$(fmt0 "$(median "${R_NGINX_POLL[@]}")")"
  printf '  %-44s %s\n' "idle poll, $WORKERS workers" "$(fmt0 "$(median "${R_IDLE[@]}")")"
  printf '  %-44s %s\n' "idle poll, 1 worker" "$(fmt0 "$(median "${R_IDLE_ONE[@]}")")"
  printf '  %-44s %s / p99 %s ms\n' "nginx, poll script, 512 connections" "$(fmt0 "$(median "${R_NGINX_512[@]}")")" \
    "$(fmt2 "$(median "${P_NGINX_512[@]}")")"
  printf '  %-44s %s / p99 %s ms\n' "idle poll, 512 connections" "$(fmt0 "$(median "${R_IDLE_512[@]}")")" \
    "$(fmt2 "$(median "${P_IDLE_512[@]}")")"
  printf '  %-44s %s\n' "idle poll, counted (delivery comparison)" "$(fmt0 "$(median "${R_COUNT_IDLE[@]}")")"
  printf '  %-44s %s\n' "polls that deliver a command" "$(fmt0 "$(median "${R_DELIVER[@]}")")"
  printf '  %-44s %s\n' "raw insert, punches/s (same file)" "$(fmt0 "$(median "${RAW_RATES[@]}")")"
  printf '  %-44s %s\n' "uploads from 32 devices, punches/s" "$(fmt0 "$(median "${UP32_RATES[@]}")")"
  printf '  %-44s %s\n' "uploads from 256 devices, punches/s" "$(fmt0 "$(median "${UP256_RATES[@]}")")"
  printf '  %-44s %s\n' "shared employees, 32 devices, punches/s" "$(fmt0 "$(median "${SH32_RATES[@]}")")"
  printf '  %-44s %s\n' "shared employees, 256 devices, punches/s" "$(fmt0 "$(median "${SH256_RATES[@]}")")"
  printf '  %-44s %s / p99 %s ms\n' "on $POPULATE punches, 32 devices, punches/s" \
    "$(fmt0 "$(median "${FULL32_RATES[@]}")")" "$(fmt2 "$(median "${FP32[@]}")")"
  printf '  %-44s %s\n' "raw insert on $POPULATE punches, punches/s" "$(fmt0 "$(median "${FULL_RAW_RATES[@]}")")"
  printf '  %s\n' "${UPLOAD_CHECKS[@]}"
  [ ${#DELIVER_NOTES[@]} -eq 0 ] || printf '  note: %s\n' "${DELIVER_NOTES[@]}"
  echo "  per repetition: trivial/nginx ${Q_TRIVIAL[*]}; idle/nginx ${Q_IDLE[*]}; scaling ${Q_SCALE[*]};"
  echo "    p99@512 ms ${P_IDLE_512[*]}; uploads/raw 32: ${U32[*]}, 256: ${U256[*]}; p99@32 ms ${P32[*]};"
  echo "    shared/raw 32: ${S32[*]}, 256: ${S256[*]}; p99@32 ms ${SP32[*]}; populated/raw 32: ${F32[*]}, p99 ms ${FP32[*]};"
  echo "    delivering/idle ${Q_DELIVER[*]}"
} | tee "$LOG_DIR/table.txt"
cat "$LOG_DIR/header.txt" "$LOG_DIR/table.txt" >"$OUT_DIR/ratios-latest.txt"
echo
echo "saved: $LOG_DIR/table.txt (and $OUT_DIR/ratios-latest.txt)"
