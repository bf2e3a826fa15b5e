#!/usr/bin/env bash
# Release build, then every benchmark beside its peer, printed as ratios (ours / peer): the
# median of paired, interleaved repetitions with its range, and the machine's load.
#
# Without arguments each benchmark runs five interleaved repetitions; any arguments replace
# that and go to every benchmark as they are (e.g. --benchmark_filter=serial). The
# benchmarks run pinned to the last four cores (BENCH_CPUS overrides, e.g. BENCH_CPUS=0-3;
# empty runs unpinned); the HTTP server benchmark pins its server and client itself and
# takes five rounds (HTTPSERVER_BENCH_ROUNDS).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPP_BENCH=ON >/dev/null
cmake --build build/release -j"$(nproc)"
args=("$@")
if [ ${#args[@]} -eq 0 ]; then
  args=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true)
fi
cores=$(nproc)
default_cpus=""
if [ "$cores" -ge 4 ]; then default_cpus="$((cores - 4))-$((cores - 1))"; fi
cpus=${BENCH_CPUS-$default_cpus}
pin=()
if [ -n "$cpus" ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpus"); fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores; pinned to ${cpus:-no cores}"
status=0
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  name=${b##*/bench_}
  echo "== ${b##*/}"
  if [ "$name" = httpserver ]; then
    HTTPSERVER_BENCH_ROUNDS=${HTTPSERVER_BENCH_ROUNDS:-5} bench/httpserver.sh "$b" || status=1
  elif [ -x "bench/$name.sh" ]; then
    "${pin[@]}" "bench/$name.sh" "$b" "${args[@]}" || status=1
  else
    "${pin[@]}" "$b" "${args[@]}" || status=1
  fi
done
exit $status
