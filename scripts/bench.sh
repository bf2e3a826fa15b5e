#!/usr/bin/env bash
# Release build, then every benchmark beside its peer, printed as ratios (ours / peer): the
# median of paired, interleaved repetitions with its range, the machine's load, and beside it
# the process CPU time each side spends per operation.
#
# Usage: scripts/bench.sh [--load | --load=others | --load=shared] [benchmark arguments...]
#        scripts/bench.sh --sitting
#
# Without arguments each benchmark runs five rounds (--rounds=5: each case once a round, its
# two sides one after the other, so a pair's runs lie next to each other); any arguments replace
# that and go to every benchmark as they are (e.g. --benchmark_filter=serial). The
# benchmarks run pinned to the last four cores (BENCH_CPUS overrides, e.g. BENCH_CPUS=0-3;
# empty runs unpinned); the HTTP server benchmark splits those cores between its servers and
# wrk and takes five rounds of 3 s on 1 KiB and 64 KiB files at 64 and 640 connections
# (HTTPSERVER_BENCH_ROUNDS, _DURATION, _FILES and _CONNECTIONS change that).
#
# --load (or --load=others) runs every pair on a busy machine: the standard background load,
# one busy process a core (`taskset -c CORE sh -c 'while :; do :; done'`) on each of the
# machine's other cores (those outside BENCH_CPUS; every core when the benchmarks are not
# pinned), for as long as the benchmarks run. BENCH_LOAD_CPUS names the load's cores instead
# (BENCH_LOAD_CPUS=0-7 also puts it on the benchmarks' own cores).
#
# --load=shared runs them on a crowded machine instead: two busy processes on each of the
# benchmarks' own cores (BENCH_LOAD_PER_CORE of them), the machine's other cores left alone,
# so that every thread of both sides competes for its core as on a phone or a CI runner.
#
# --sitting runs everything three times, with no load, with --load and with --load=shared, and
# writes bench/RESULTS.md from what they printed (scripts/bench-table.py; BENCH_RESULTS names
# another file), each run's log kept in build/release/sitting/. Run it on an otherwise idle
# machine: the results file says when and where it was written, and with what load.
#
# BENCH_ONLY="dispatch urlloading" builds and runs only those benchmarks (bench_<name>).
# --help prints these lines and does nothing else.
case "${1-}" in -h | --help) sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1-}" = --sitting ]; then
  [ $# -eq 1 ] || { echo "bench.sh --sitting takes no other arguments"; exit 1; }
  [ -z "${BENCH_ONLY-}" ] || { echo "bench.sh --sitting runs every benchmark (unset BENCH_ONLY)"; exit 1; }
  logs=build/release/sitting
  results=${BENCH_RESULTS:-bench/RESULTS.md}
  mkdir -p "$logs"
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then commit="$commit with local changes"; fi
  started=$(date -u '+%Y-%m-%d %H:%M UTC')
  for mode in none others shared; do
    flag=(); [ "$mode" = none ] || flag=(--load="$mode")
    echo "== sitting: ${flag[*]:-no load} ($(date -u +%H:%M))"
    "$0" "${flag[@]}" 2>&1 | tee "$logs/$mode.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "bench.sh --sitting: the $mode run failed; $results left as it was"; exit 1; }
  done
  BENCH_DATE="$started to $(date -u +%H:%M)" python3 scripts/bench-table.py "$commit" \
    "$logs/none.log" "$logs/others.log" "$logs/shared.log" >"$results.new"
  mv "$results.new" "$results"
  echo "wrote $results"
  exit 0
fi
load=none
case "${1-}" in
  --load | --load=others) load=others; shift ;;
  --load=shared) load=shared; shift ;;
  --load=*) echo "bench.sh: unknown load mode ${1#--load=} (others, shared)"; exit 1 ;;
esac
only=()
if [ -n "${BENCH_ONLY-}" ]; then read -r -a only <<<"${BENCH_ONLY//,/ }"; fi
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPP_BENCH=ON >/dev/null
if [ ${#only[@]} -gt 0 ]; then
  cmake --build build/release -j"$(nproc)" --target "${only[@]/#/bench_}" cache_latency
else
  cmake --build build/release -j"$(nproc)"
fi
args=("$@")
if [ ${#args[@]} -eq 0 ]; then
  args=(--rounds=5)
fi
cores=$(nproc)
# The machine's own count, also when this script runs under taskset (nproc then counts the
# allowed cores): --load's other cores and the count printed are the machine's.
machine_cores=$(nproc --all)
default_cpus=""
if [ "$cores" -ge 4 ]; then default_cpus="$((cores - 4))-$((cores - 1))"; fi
cpus=${BENCH_CPUS-$default_cpus}
pin=()
if [ -n "$cpus" ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpus"); fi

# The cores of a list such as "0-3,6", one a line.
expand_cpus() { python3 -c 'import sys
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    print(*range(int(a), int(b or a) + 1), sep="\n")' "$1"; }
if [ ${#pin[@]} -gt 0 ]; then
  mapfile -t bench_cores < <(expand_cpus "$cpus")
  # The HTTP server benchmark: its servers on the first half of the cores, wrk on the rest.
  half=$(((${#bench_cores[@]} + 1) / 2))
  server_cpus=$(IFS=,; echo "${bench_cores[*]:0:half}")
  client_cpus=$(IFS=,; echo "${bench_cores[*]:half}")
  export HTTPSERVER_SERVER_CPUS=${HTTPSERVER_SERVER_CPUS:-$server_cpus}
  export HTTPSERVER_CLIENT_CPUS=${HTTPSERVER_CLIENT_CPUS:-${client_cpus:-$server_cpus}}
fi

load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_load EXIT
load_note="no background load"
load_cores=()
per_core=1
if [ "$load" = others ]; then
  if [ -n "${BENCH_LOAD_CPUS-}" ]; then
    mapfile -t load_cores < <(expand_cpus "$BENCH_LOAD_CPUS")
  else
    for ((c = 0; c < machine_cores; c++)); do
      if [ ${#pin[@]} -eq 0 ] || ! printf '%s\n' "${bench_cores[@]}" | grep -qx "$c"; then load_cores+=("$c"); fi
    done
  fi
  [ ${#load_cores[@]} -gt 0 ] || { echo "bench.sh --load: no core left for the load (set BENCH_LOAD_CPUS)"; exit 1; }
elif [ "$load" = shared ]; then
  per_core=${BENCH_LOAD_PER_CORE:-2}
  if [ ${#pin[@]} -gt 0 ]; then
    load_cores=("${bench_cores[@]}")
  else
    for ((c = 0; c < cores; c++)); do load_cores+=("$c"); done
  fi
fi
if [ ${#load_cores[@]} -gt 0 ]; then
  for c in "${load_cores[@]}"; do
    for ((i = 0; i < per_core; i++)); do
      taskset -c "$c" sh -c 'while :; do :; done' &
      load_pids+=($!)
    done
  done
  if [ "$load" = shared ]; then
    load_note="$per_core busy processes on each of the benchmarks' cores $(IFS=,; echo "${load_cores[*]}")"
  else
    load_note="background load: one busy process on each of cores $(IFS=,; echo "${load_cores[*]}")"
  fi
fi

# The 4 MiB walk's latency on each benchmark core (one line, in the order of the cores): this
# machine's virtual cores run it at two speeds, and a ratio can move with them.
cache_latency() {
  local probe=build/release/bench/cache_latency figures=() c
  [ -x "$probe" ] || return 0
  if [ ${#pin[@]} -gt 0 ]; then
    for c in "${bench_cores[@]}"; do figures+=("$(taskset -c "$c" "$probe")"); done
    echo "cache latency (4 MiB walk, ns a step) on cores $(IFS=,; echo "${bench_cores[*]}"): ${figures[*]}"
  else
    echo "cache latency (4 MiB walk, ns a step) unpinned: $("$probe")"
  fi
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $machine_cores cores; pinned to ${cpus:-no cores}; $load_note"
status=0
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  name=${b##*/bench_}
  # The server alone in its process, which the HTTP server benchmark starts.
  [ "$name" != httpserver_serve ] || continue
  if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$name"; then continue; fi
  echo "== ${b##*/}"
  cache_latency
  if [ "$name" = httpserver ]; then
    HTTPSERVER_BENCH_ROUNDS=${HTTPSERVER_BENCH_ROUNDS:-5} HTTPSERVER_BENCH_DURATION=${HTTPSERVER_BENCH_DURATION:-3s} \
      HTTPSERVER_BENCH_FILES=${HTTPSERVER_BENCH_FILES:-1k.bin 64k.bin} \
      HTTPSERVER_BENCH_CONNECTIONS=${HTTPSERVER_BENCH_CONNECTIONS:-64 640} bench/httpserver.sh "$b" || status=1
  elif [ -x "bench/$name.sh" ]; then
    "${pin[@]}" "bench/$name.sh" "$b" "${args[@]}" || status=1
  else
    "${pin[@]}" "$b" "${args[@]}" || status=1
  fi
done
exit $status
