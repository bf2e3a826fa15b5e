#!/usr/bin/env bash
# Soaks the local HTTP server under wrk: the serving mode of bench_httpserver, built with
# the sanitizers, serves 1 KiB, 64 KiB and 16 MiB files to 256 keep-alive connections in
# rounds of one minute each, until the total load time is reached, with core dumps kept.
# Stops at the first round after which the server is gone, the sanitizers reported, or wrk
# saw errors, and prints the server's log and where the core is.
#
#   cmake -S . -B build/asan-bench -G Ninja -DCMAKE_BUILD_TYPE=Debug \
#     -DAPP_SANITIZE=address,undefined -DAPP_BENCH=ON
#   cmake --build build/asan-bench --target bench_httpserver
#   scripts/soak-httpserver.sh build/asan-bench/bench/bench_httpserver [minutes]
# --help prints these lines and does nothing else.
case "${1-}" in -h | --help) sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
bin=$(realpath "${1:?usage: $0 path/to/bench_httpserver [minutes]}")
minutes=${2:-30}
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
server_pin=(); client_pin=()
if [ "$(nproc)" -ge 4 ] && command -v taskset >/dev/null; then server_pin=(taskset -c 0,1); client_pin=(taskset -c 2,3); fi

work=$(mktemp -d /tmp/soak-httpserver-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 65536 /dev/urandom >"$work/www/64k.bin"
head -c 16777216 /dev/urandom >"$work/www/16m.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# A core is written in the work folder (the kernel's pattern permitting); the sanitizers
# abort instead of exiting so that one is written for their reports too.
ulimit -c unlimited
(cd "$work" && exec env ASAN_OPTIONS="abort_on_error=1:disable_coredump=0:detect_leaks=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1" \
  HTTPSERVER_SERVE_ROOT="$work/www" HTTPSERVER_SERVE_PORT="$port" "${server_pin[@]}" "$bin" >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 1 400); do curl -sf -o /dev/null "http://127.0.0.1:$port/1k.bin" && break; sleep 0.05; done

fail() {
  local state="still running"
  if ! kill -0 "$server_pid" 2>/dev/null; then
    local status=0
    wait "$server_pid" || status=$?
    state="gone with status $status"
    ((status > 128)) && state+=" (signal $((status - 128)))"
    server_pid=""
  fi
  echo "soak: $1 after $(( (SECONDS - start) / 60 )) min ($round rounds); the server is $state"
  tail -80 "$work/server.log"
  ls "$work"/core* 2>/dev/null && echo "core kept in $work" || echo "no core in $work (kernel pattern: $(cat /proc/sys/kernel/core_pattern))"
  exit 1
}

start=$SECONDS
round=0
while (( SECONDS - start < minutes * 60 )); do
  for file in 1k.bin 64k.bin 16m.bin; do
    out=$("${client_pin[@]}" wrk -t2 -c256 -d60s "http://127.0.0.1:$port/$file" 2>&1) || true
    round=$((round + 1))
    printf '%4d min  %-8s %s  %s\n' $(( (SECONDS - start) / 60 )) "$file" \
      "$(echo "$out" | awk '/Requests\/sec/ {print $2 " req/s"}')" "$(echo "$out" | grep -E 'Socket errors|Non-2xx' | tr '\n' ' ')"
    kill -0 "$server_pid" 2>/dev/null || fail "the server is gone"
    grep -q 'ERROR: AddressSanitizer\|runtime error:' "$work/server.log" && fail "the sanitizers reported"
    echo "$out" | grep -q 'Non-2xx\|connect [1-9]\|read [1-9]\|write [1-9]' && fail "wrk saw errors: $(echo "$out" | grep 'Socket errors\|Non-2xx')"
    curl -sf -o /dev/null "http://127.0.0.1:$port/1k.bin" || fail "the server does not answer"
  done
done
echo "soak: clean, $round rounds of one minute over $(( (SECONDS - start) / 60 )) min; server resident $(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status") KiB"
rm -rf "$work"
