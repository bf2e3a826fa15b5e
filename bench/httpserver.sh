#!/usr/bin/env bash
# wrk over loopback against our server, nginx (one worker) and lighttpd, all serving the same
# directory of 1 KiB, 64 KiB and 16 MiB files: keep-alive, 64 connections (or the counts
# given), 2 threads. Prints requests per second and throughput of each, and ours as a ratio of
# each peer.
#
# Usage: bench/httpserver.sh build/release/bench/bench_httpserver (the server that runs is
# bench_httpserver_serve beside it: the server alone in its process)
# HTTPSERVER_BENCH_DURATION (default 10s) sets each wrk run's length, HTTPSERVER_BENCH_ROUNDS
# (default 1) how often the three servers take turns on each file, HTTPSERVER_BENCH_FILES
# (default "1k.bin 64k.bin 16m.bin") which files, HTTPSERVER_BENCH_CONNECTIONS (default 64)
# the wrk connection counts, e.g. "64 640"; figures are the medians of the rounds, and each
# ratio is the median of the rounds' paired ratios with its range. The servers take their
# turns in an order that changes each round (rotated by one), so that none always runs first
# or after the same one. The servers share the cores HTTPSERVER_SERVER_CPUS names (default
# 0,1) and wrk those of HTTPSERVER_CLIENT_CPUS (default 2,3), so that the load generator does
# not compete with the server it measures: when either is set, or unset on 4 cores or more.
# Besides requests per second, each server's CPU time (all its threads and processes, from
# /proc) gives its requests per CPU-second: what a request costs, which a busy
# machine disturbs far less than the rate (nginx's one worker and lighttpd use one core, ours
# both: requests per second is no measure of capacity). Each server's resident memory is printed for each
# connection count (the largest seen right after its runs), and after all the runs.
set -euo pipefail
bin=$(realpath "$(dirname "${1:?usage: $0 path/to/bench_httpserver}")/bench_httpserver_serve")
duration=${HTTPSERVER_BENCH_DURATION:-10s}
rounds=${HTTPSERVER_BENCH_ROUNDS:-1}
read -r -a files <<<"${HTTPSERVER_BENCH_FILES:-1k.bin 64k.bin 16m.bin}"
read -r -a connection_counts <<<"${HTTPSERVER_BENCH_CONNECTIONS:-64}"
server_pin=(); client_pin=()
# Cores the caller names are used even where nproc, which counts only the allowed cores, is
# below four (bench.sh names them from its own pinning); unnamed, the split needs four.
if command -v taskset >/dev/null && { [ -n "${HTTPSERVER_SERVER_CPUS-}${HTTPSERVER_CLIENT_CPUS-}" ] || [ "$(nproc)" -ge 4 ]; }; then
  server_pin=(taskset -c "${HTTPSERVER_SERVER_CPUS:-0,1}"); client_pin=(taskset -c "${HTTPSERVER_CLIENT_CPUS:-2,3}")
fi
for tool in wrk nginx lighttpd curl python3; do
  command -v "$tool" >/dev/null || { echo "httpserver bench: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

work=$(mktemp -d /tmp/bench-httpserver-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 65536 /dev/urandom >"$work/www/64k.bin"
head -c 16777216 /dev/urandom >"$work/www/16m.bin"
chmod 755 "$work/www"; chmod 644 "$work/www"/*

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(free_port); nginx_port=$(free_port); lighttpd_port=$(free_port)

user_line=""; [ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
$user_line
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port; root $work/www;
    # A small file goes out faster from nginx's own buffer than through sendfile.
    location = /1k.bin { sendfile off; }
  }
}
CONF
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $lighttpd_port
server.errorlog = "$work/lighttpd-error.log"
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 60
CONF

HTTPSERVER_SERVE_ROOT="$work/www" HTTPSERVER_SERVE_PORT=$ours_port "${server_pin[@]}" "$bin" >"$work/ours.log" 2>&1 &
pids+=($!); ours_pid=$!
"${server_pin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
pids+=($!); nginx_pid=$!
"${server_pin[@]}" lighttpd -D -f "$work/lighttpd.conf" >"$work/lighttpd.log" 2>&1 &
pids+=($!); lighttpd_pid=$!

for port in $ours_port $nginx_port $lighttpd_port; do
  for _ in $(seq 1 200); do curl -sf -o /dev/null "http://127.0.0.1:$port/1k.bin" && break; sleep 0.05; done
  curl -sf -o /dev/null "http://127.0.0.1:$port/1k.bin" || { echo "server on $port did not answer"; cat "$work"/*.log; exit 1; }
done

# wrk's "Transfer/sec" in bytes.
to_bytes() { python3 -c 'import sys,re; m=re.match(r"([\d.]+)([KMGT]?)B",sys.argv[1]); print(float(m.group(1))*1024**"_KMGT".index(m.group(2) or "_"))' "$1"; }
# CPU time of a server so far, in clock ticks: the process (every thread) and its children
# (nginx's worker).
clock_ticks=$(getconf CLK_TCK)
server_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# "median min max" of the numbers given.
stats() { python3 -c 'import sys,statistics; v=[float(x) for x in sys.argv[1:]]; print(statistics.median(v), min(v), max(v))' "$@"; }
declare -A pid_of=([ours]=$ours_pid [nginx]=$nginx_pid [lighttpd]=$lighttpd_pid)
servers=(ours nginx lighttpd)
declare -A rps_all bps_all cpu_all rss_max
# Resident memory of a server (nginx's worker is the master's child), KiB.
resident() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
server_resident() {
  local pid=${pid_of[$1]}
  if [ "$1" = nginx ]; then pid=$(pgrep -P "$pid" | head -1); fi
  resident "${pid:-0}"
}
# Cases are "file@connections".
cases=()
for connections in "${connection_counts[@]}"; do
  for file in "${files[@]}"; do cases+=("$file@$connections"); done
done
turn=0
for case in "${cases[@]}"; do
  file=${case%@*}; connections=${case#*@}
  for round in $(seq 1 "$rounds"); do
    for i in 0 1 2; do
      server=${servers[$(((turn + i) % 3))]}
      port_var=${server}_port
      before=$(server_ticks "${pid_of[$server]}")
      out=$("${client_pin[@]}" wrk -t2 -c"$connections" -d"$duration" --latency "http://127.0.0.1:${!port_var}/$file")
      ticks=$(($(server_ticks "${pid_of[$server]}") - before))
      rss=$(server_resident "$server"); rss=${rss:-0}
      if [ "$rss" -gt "${rss_max[$server,$connections]:-0}" ]; then rss_max[$server,$connections]=$rss; fi
      if echo "$out" | grep -q 'Non-2xx\|Socket errors'; then echo "$server $case: $(echo "$out" | grep 'Non-2xx\|Socket errors')"; fi
      requests=$(echo "$out" | awk '/requests in/ {print $1}')
      rps_all[$server,$case]+=" $(echo "$out" | awk '/Requests\/sec/ {print $2}')"
      bps_all[$server,$case]+=" $(to_bytes "$(echo "$out" | awk '/Transfer\/sec/ {print $2}')")"
      cpu_all[$server,$case]+=" $(python3 -c "print($requests * $clock_ticks / max($ticks, 1))")"
    done
    turn=$((turn + 1))
  done
done

for connections in "${connection_counts[@]}"; do
  printf 'resident memory after the runs at %s connections (largest): ours %s KiB, nginx worker %s KiB, lighttpd %s KiB\n' \
    "$connections" "${rss_max[ours,$connections]:-?}" "${rss_max[nginx,$connections]:-?}" "${rss_max[lighttpd,$connections]:-?}"
done

nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
printf '\nresident memory after the runs: ours %s KiB, nginx worker %s KiB, lighttpd %s KiB\n' \
  "$(resident "$ours_pid")" "$(resident "${nginx_worker:-0}")" "$(resident "$lighttpd_pid")"

printf '\n%-14s %-9s %14s %14s %20s\n' file@conns server requests/s MiB/s 'requests/CPU-second'
for file in "${cases[@]}"; do
  for server in ours nginx lighttpd; do
    # shellcheck disable=SC2086
    read -r rps _ _ <<<"$(stats ${rps_all[$server,$file]})"
    # shellcheck disable=SC2086
    read -r bps _ _ <<<"$(stats ${bps_all[$server,$file]})"
    # shellcheck disable=SC2086
    read -r cpu _ _ <<<"$(stats ${cpu_all[$server,$file]})"
    printf '%-14s %-9s %14.0f %14.1f %20.0f\n' "$file" "$server" "$rps" "$(python3 -c "print($bps/1048576)")" "$cpu"
  done
done
# Ours over a peer, round by round: the median and range of the paired ratios.
paired() { # kind file peer
  local -n all=$1
  python3 -c 'import sys,statistics; o=[float(x) for x in sys.argv[1].split()]; p=[float(x) for x in sys.argv[2].split()]
r=[a/b for a,b in zip(o,p)]; print("%6.2fx %6.2fx-%5.2fx" % (statistics.median(r), min(r), max(r)))' "${all[ours,$2]}" "${all[$3,$2]}"
}
printf '\n%-33s %22s %22s %22s\n' case 'requests/s (range)' 'throughput (range)' 'per server CPU-s'
for file in "${cases[@]}"; do
  for peer in nginx lighttpd; do
    printf '%-33s %22s %22s %22s\n' "wrk_$file/ours vs $peer" "$(paired rps_all "$file" "$peer")" \
      "$(paired bps_all "$file" "$peer")" "$(paired cpu_all "$file" "$peer")"
  done
done
