#!/usr/bin/env bash
# Release build, then every benchmark beside its peer, printed as ratios (ours / peer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPP_BENCH=ON >/dev/null
cmake --build build/release -j"$(nproc)"
status=0
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== ${b##*/}"
  if [ -x "bench/${b##*/bench_}.sh" ]; then
    "bench/${b##*/bench_}.sh" "$b" "$@" || status=1
  else
    "$b" "$@" || status=1
  fi
done
exit $status
