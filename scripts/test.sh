#!/usr/bin/env bash
# The project's test command: installs what is missing, checks formatting, builds everything
# once with clang under AddressSanitizer and UndefinedBehaviorSanitizer while checking the
# locking annotations (thread-safety analysis), runs every test, runs the stress tests again
# under ThreadSanitizer, then gives the fuzz targets a short bounded run over their seed
# corpora. Each configuration builds only what it runs.
# --help prints these lines and does nothing else.
case "${1-}" in
  -h | --help) sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;;
  ?*) echo "test: unknown option $1; scripts/test.sh takes none but --help (JOBS, FUZZ_BUDGET in the environment)" >&2; exit 2 ;;
esac
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
# CPU seconds shared by all fuzz targets (at least FUZZ_MIN_SECONDS each), JOBS at a time.
FUZZ_BUDGET=${FUZZ_BUDGET:-240}
FUZZ_MIN_SECONDS=${FUZZ_MIN_SECONDS:-2}

bash scripts/setup.sh

# Style: every tracked source must be as clang-format (.clang-format) writes it.
format_out=$(mktemp)
if ! git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror 2>"$format_out"; then
  head -40 "$format_out"; rm -f "$format_out"
  echo "format check failed: run clang-format -i on the files above"; exit 1
fi
rm -f "$format_out"

# Locks: the libraries' mutexes are the annotated ones of dispatch/Mutex.h, which the
# thread-safety analysis below checks; a standard mutex or lock would pass unchecked. Only
# the two lock headers wrap the standard ones. (Tests, benchmarks and fuzz targets may use
# the standard ones; benchmark peers do on purpose; and so does the test helper that stands
# below dispatch, whose own tests use it.)
bare_locks=$(git grep -nE 'std::(recursive_|shared_|timed_|recursive_timed_|shared_timed_)?mutex\b|std::(lock_guard|unique_lock|scoped_lock|shared_lock)\b' \
  -- platform components sdk shell app testkit ':!*/tests/*' \
  ':!platform/dispatch/Mutex.h' ':!platform/ns/Lock.h' ':!platform/ns/Lock.cpp' ':!testkit/Parking.h' || true)
if [ -n "$bare_locks" ]; then
  echo "$bare_locks"
  echo "lock check failed: use dispatch::Mutex and dispatch::MutexLock (dispatch/Mutex.h) with GUARDED_BY"; exit 1
fi

# Builds a configuration. A failing step's command line runs to kilobytes and buries the
# diagnostic, so progress lines are cut short and, on failure, the diagnostics are repeated
# at the end with the free disk space (a full disk shows up as a failed link).
build() { # build-dir args...
  local dir=$1; shift
  local log; log=$(mktemp)
  set +e
  cmake --build "$dir" "$@" 2>&1 | tee "$log" | cut -c1-240
  local rc=${PIPESTATUS[0]}
  set -e
  if ((rc != 0)); then
    echo "==== build failed in $dir; the failed steps and their diagnostics:"
    grep -E '^FAILED: ' "$log" | cut -c1-240 | head -20
    grep -vE '^\[[0-9]+/[0-9]+\] |^: && |^/usr/|^FAILED: |^ninja: ' "$log" | cut -c1-400 | head -80
    df -h "$dir" | tail -1 | awk '{print "free disk space: " $4 " of " $2}'
  fi
  rm -f "$log"
  return "$rc"
}

# The compiler cache is keyed on paths relative to the checkout, so another clone of the
# same commits (CI's fresh checkout beside a developer's) reuses what was compiled there.
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1

# One clang build serves three checks: every library and test under AddressSanitizer and
# UndefinedBehaviorSanitizer, the analysis of the locking annotations (GUARDED_BY, REQUIRES,
# see platform/dispatch/ThreadAnnotations.h) as errors, and coverage instrumentation for the
# fuzz targets, which link the same libraries. Unoptimised with line tables (all a sanitizer
# report needs): clang compiles it in half the time of -O1, and the tests take a minute either way.
# The common standard headers and the test framework are precompiled (cmake/Precompiled.cmake),
# and each library's and test program's sources compile in batches (app_unity in
# cmake/AppTargets.cmake); build/alone below checks that every source of what ships compiles
# without either.
cmake -S . -B build/check -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only" \
  -DAPP_SANITIZE=address,undefined -DAPP_FUZZ=ON -DAPP_THREAD_SAFETY=ON -DAPP_WERROR=ON \
  -DAPP_BENCH=OFF -DAPP_UNITY=ON >/dev/null
# Layers, before anything compiles: each source includes only headers of the libraries its
# target compiles against, no library links above its floor or sideways, and the README's map
# is the graph the build links. It reads what the configuration above wrote
# (scripts/check-layers.py).
python3 scripts/tests/check_layers_tests.py
# The benchmark results file is worked out from a sitting's logs (scripts/bench-table.py).
python3 scripts/tests/bench_table_tests.py
python3 scripts/check-layers.py build/check
build build/check -j"$JOBS"
# And after: what each object actually read, as the compiler recorded it, whatever the spelling,
# and what each library's archive calls, which must be defined by what it links or the system.
python3 scripts/check-layers.py --built build/check
# Every source of what ships compiles on its own includes, without its unity batch and the
# precompiled header, which could hide an include it lacks: each is parsed and checked
# (-fsyntax-only, no object) with the flags above in a folder configured without either, through
# the compiler cache (scripts/compile-alone.py).
cmake -S . -B build/alone -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only" \
  -DAPP_SANITIZE=address,undefined -DAPP_FUZZ=ON -DAPP_THREAD_SAFETY=ON -DAPP_WERROR=ON \
  -DAPP_BENCH=OFF -DAPP_UNITY=OFF -DAPP_PCH=OFF >/dev/null
python3 scripts/compile-alone.py build/alone "$JOBS"
have_fuzz=false
if ls build/check/fuzz/fuzz_* >/dev/null 2>&1; then have_fuzz=true; fi

source scripts/services.sh
start_test_services

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}

summary=("locks: every library mutex is an annotated one" "layers: every include stays within its target's libraries"
  "layers: what ships uses only symbols of what it links" "thread-safety: every library and test passes the analysis"
  "compile-alone: every source of what ships compiles without unity batches and the precompiled header")
passed_total=0
failed_total=0
WRAP=()
run_ctest() { # build-dir label args...
  local dir=$1 label=$2; shift 2
  local log; log=$(mktemp)
  set +e
  "${WRAP[@]}" ctest --test-dir "$dir" --output-on-failure -j"$JOBS" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line; line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -1)
  summary+=("$label: $line")
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed_total=$((failed_total + BASH_REMATCH[1]))
    passed_total=$((passed_total + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  rm -f "$log"
  return "$rc"
}

run_ctest build/check "asan+ubsan"

# Where users run: a job that blocks must hold up no other work on one core or on two, and an
# eight-core machine hides what two cores show (the pool's workers outnumber the blocked jobs
# there). The suites that schedule work run again pinned to two of this machine's cores, and
# the dispatch suites and the logging hub's (it delivers in turn on one core) on one.
first_cores() { # count: the first COUNT cores of this process's mask, comma-separated
  python3 -c 'import os, sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$1"
}
two_cores=$(first_cores 2)
one_core=$(first_cores 1)
WRAP=(taskset -c "$two_cores")
run_ctest build/check "asan+ubsan on cores $two_cores" -j2 -R '_concurrency$|^(ns|dispatch|app_road)$'
WRAP=(taskset -c "$one_core")
run_ctest build/check "asan+ubsan on core $one_core" -j1 -R '^(dispatch(_concurrency)?|logging)$'
WRAP=()
# And with the scheduling aids off (spinning, lingering, the reactor's hand-over), the switch a
# maintainer bisects a scheduling fault with: it must leave a working pool.
DISPATCH_PLAIN_SCHEDULING=1 run_ctest build/check "asan+ubsan, plain scheduling" -R '^(dispatch|ns)(_concurrency)?$'

# ThreadSanitizer build: the stress suites, and only the test executables that hold them,
# compiled by clang with line tables only (all a report needs). High ASLR entropy breaks TSan's
# memory layout on some kernels, so the tests run with randomisation off.
cmake -S . -B build/tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only" \
  -DAPP_SANITIZE=thread -DAPP_WERROR=ON -DAPP_BENCH=OFF -DAPP_UNITY=ON >/dev/null
build build/tsan -j"$JOBS" --target app_concurrency_tests
if setarch "$(uname -m)" -R true 2>/dev/null; then WRAP=(setarch "$(uname -m)" -R); fi
run_ctest build/tsan "tsan" -L concurrency
WRAP=()

# Fuzz targets: one budget of CPU time spread over all of them, each over a scratch copy of
# its seed corpus, JOBS runs at a time.
if $have_fuzz; then
  fuzz_bins=()
  for bin in build/check/fuzz/fuzz_*; do
    [ -x "$bin" ] && fuzz_bins+=("$bin")
  done
  fuzz_seconds=$((FUZZ_BUDGET / ${#fuzz_bins[@]}))
  ((fuzz_seconds >= FUZZ_MIN_SECONDS)) || fuzz_seconds=$FUZZ_MIN_SECONDS
  echo "fuzz: ${#fuzz_bins[@]} targets, ${fuzz_seconds}s each, $JOBS at a time"
  fuzz_dir=$(mktemp -d)
  # Prints the target's name when it fails; its log stays in $fuzz_dir/<name>.log.
  fuzz_one() {
    local bin=$1 name=${1##*/fuzz_}
    mkdir -p "$fuzz_dir/$name"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$fuzz_dir/$name/"
    "$bin" -max_total_time="$fuzz_seconds" -rss_limit_mb=4096 -print_final_stats=0 \
      -artifact_prefix="$fuzz_dir/$name-" "$fuzz_dir/$name" \
      2>"$fuzz_dir/$name.log" >/dev/null || echo "$name"
  }
  export -f fuzz_one
  export fuzz_dir fuzz_seconds
  # Targets that draw text or run scripts meet the same system caches that live until exit as
  # the tests do (scripts/lsan.supp).
  export LSAN_OPTIONS=suppressions=$ROOT/scripts/lsan.supp
  failed_fuzz=$(printf '%s\n' "${fuzz_bins[@]}" | xargs -P "$JOBS" -I{} bash -c 'fuzz_one {}')
  if [ -n "$failed_fuzz" ]; then
    for name in $failed_fuzz; do
      # The whole sanitizer report (all three stacks), then libFuzzer's own last words.
      sed -n '/^==[0-9]*==ERROR/,/^SUMMARY/p' "$fuzz_dir/$name.log" | head -200
      tail -15 "$fuzz_dir/$name.log"
      echo "fuzz target $name failed (log and failing input under $fuzz_dir)"
    done
    exit 1
  fi
  rm -rf "$fuzz_dir"
  summary+=("fuzz: ${#fuzz_bins[@]} targets ran clean, ${fuzz_seconds}s each")
fi

printf '%s\n' "${summary[@]}"
echo "$passed_total passed, $failed_total failed"
