#!/usr/bin/env bash
# What the window costs at rest: the CPU share of a core and the wake-ups a second of all the
# application's processes (the window's and its web views' WebKit processes), measured over a
# spell on the home page (its banner changes slide every 4 s) and on the favourites tab, and the
# virtual X server's CPU share beside them. The peer is WebKitGTK's own MiniBrowser showing the
# same home page. Each repetition measures the three in an order that rotates, and the script
# prints the median and the range of the repetitions with the machine's load.
#
# Usage: bench/window_rest.sh [--load|--load=shared] [SECONDS]    (60 by default; REPS
# repetitions, 5 by default; NAMES picks what is measured, "home favourites minibrowser" by
# default; both windows get the input focus unless UNFOCUSED=1). Beside the totals it prints
# each side's share by process: the window's own (UI), its web content processes and its
# network process.
# The application runs through scripts/run.sh (which builds it: JOBS sets the compile jobs) on
# a scratch device, on a virtual display of the script's own. BENCH_CPUS (0-4 by default) pins
# every program it starts; `--load` puts a busy process on each other core, `--load=shared` two
# on each of BENCH_CPUS.
set -euo pipefail
cd "$(dirname "$0")/.."
load=
case "${1:-}" in
  --load) load=others; shift ;;
  --load=shared) load=shared; shift ;;
esac
secs=${1:-60}
reps=${REPS:-5}
cpus=${BENCH_CPUS:-0-4}
minibrowser=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
work=$(mktemp -d "${TMPDIR:-/tmp}/window-rest.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The busy processes of --load, on the cores outside BENCH_CPUS or two on each of them.
expand() { echo "$1" | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done; }
if [ -n "$load" ]; then
  mine=$(expand "$cpus")
  if [ "$load" = others ]; then
    for c in $(seq 0 $(($(nproc) - 1))); do
      echo "$mine" | grep -qx "$c" && continue
      taskset -c "$c" sh -c 'while :; do :; done' &
      pids+=($!)
    done
  else
    for c in $mine; do
      for _ in 1 2; do
        taskset -c "$c" sh -c 'while :; do :; done' &
        pids+=($!)
      done
    done
  fi
fi

# shellcheck source=scripts/services.sh
source scripts/services.sh
unset DISPLAY
# The application's display, and another one for the peer, so that neither window covers the
# other.
new_virtual_display taskset -c "$cpus"
pids+=("$XVFB_PID")
peer_display=$DISPLAY peer_xserver=$XVFB_PID
new_virtual_display taskset -c "$cpus"
pids+=("$XVFB_PID")
app_display=$DISPLAY app_xserver=$XVFB_PID
export NO_AT_BRIDGE=1

# One spell: the CPU time (run time of every thread, from schedstat) and the context switches
# (voluntary and not: each ends a run, most of them a wait that a wake-up ended) of a process
# and all its descendants, and of the X server; appends "cpu% wakeups/s xserver-cpu%" to the
# name's file. A thread that starts during the spell counts whole; one that ends is left out.
cat >"$work/spell.py" <<'PY'
import os, sys, time
seconds, root, xserver = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def tree(pid):
    found = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            for child in open(f"/proc/{pid}/task/{task}/children").read().split():
                found += tree(int(child))
    except OSError:
        pass
    return found
# Which of the three a process is: the window's own, a web content process or the network one.
def kind(pid):
    try:
        comm = open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return "ui"
    return "web" if comm.startswith("WebKitWebProces") else "net" if comm.startswith("WebKitNetwork") else "ui"
def threads(pids):
    out = {}
    for pid in pids:
        k = kind(pid)
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                ns = int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
                status = open(f"/proc/{pid}/task/{task}/status").read().splitlines()
                switches = sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)
                out[task] = (ns, switches, k)
            except (OSError, ValueError, IndexError):
                pass
    return out
def delta(before, after, only=None):
    ns = switches = 0
    for task, (n, s, k) in after.items():
        if only and k != only:
            continue
        n0, s0, _ = before.get(task, (0, 0, k))
        ns += n - n0
        switches += s - s0
    return ns, switches
a, xa = threads(tree(root)), threads([xserver])
time.sleep(seconds)
b, xb = threads(tree(root)), threads([xserver])
ns, switches = delta(a, b)
xns, _ = delta(xa, xb)
line = f"{100 * ns / 1e9 / seconds:.2f} {switches / seconds:.1f} {100 * xns / 1e9 / seconds:.2f}"
for k in ("ui", "web", "net"):
    kns, ks = delta(a, b, k)
    line += f" {100 * kns / 1e9 / seconds:.2f} {ks / seconds:.1f}"
print(line)
PY
measure() {  # measure NAME ROOT_PID X_SERVER_PID
  python3 "$work/spell.py" "$secs" "$2" "$3" >>"$work/$1"
  # RAW=1: each spell's figures too (the columns of spell.py), to pool the repetitions of
  # several runs.
  [ -z "${RAW:-}" ] || echo "window_rest: spell $1 $(tail -n 1 "$work/$1")" >&2
}
wait_for() {  # wait_for FILE TEXT SECONDS
  local i
  for i in $(seq 1 $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "window_rest: no \"$2\" in $1 after $3 s" >&2
  tail -n 5 "$1" >&2
  return 1
}

# The application on a scratch device, its first screenshot a few seconds after the launch
# (then its pages have loaded); the content server's stand-in gives the home page its cards.
DISPLAY=$app_display DEVICE_ROOT=$work/device taskset -c "$cpus" scripts/run.sh --screenshot "$work/shot.png" --screenshot-delay 5 \
  >"$work/run.log" 2>&1 &
pids+=($!)
wait_for "$work/run.log" "the application is process" 600
app=$(sed -n 's/.*the application is process \([0-9]*\).*/\1/p' "$work/run.log" | head -n 1)
wait_for "$work/run.log" "screenshot written" 120
# The peer: the same page, without the application's data, in WebKit's own browser, drawn
# without accelerated compositing as the application's web views are (on a display without GL
# its compositing mode draws through a software GL, at several times the cost).
DISPLAY=$peer_display WEBKIT_DISABLE_COMPOSITING_MODE=1 taskset -c "$cpus" "$minibrowser" "file://$(pwd)/app/bundle/mobile/index.html" \
  >"$work/minibrowser.log" 2>&1 &
peer=$!
pids+=("$peer")
# At the size of the application's web view (375 x 549 under its bars; the browser's toolbar
# takes 38 and its window is at least 447 wide): the page's work depends on it (at this size the
# engine repaints the whole view every twelve seconds or so, in both).
for _ in $(seq 1 100); do
  windows=$(DISPLAY=$peer_display xdotool search --onlyvisible --pid "$peer" 2>/dev/null || true)
  [ -n "$windows" ] && break
  sleep 0.1
done
[ -n "$windows" ] || echo "window_rest: the browser's window was not found: it keeps its default size" >&2
for w in $windows; do
  DISPLAY=$peer_display xdotool windowsize "$w" 375 587 || echo "window_rest: the browser's window was not resized" >&2
  DISPLAY=$peer_display xdotool getwindowgeometry "$w" | sed -n 's/^ *Geometry: /window_rest: the browser window is /p'
done
# Both windows have the input focus, as the window a person looks at has: the virtual displays
# have no window manager to give it. The engine throws away the backing store of an inactive
# window's web view ten seconds after making it, and the page's next paint then redraws the
# whole view (every twelve seconds on the home page, about a quarter of its cost at rest).
# UNFOCUSED=1 leaves both windows inactive.
focus() {  # focus DISPLAY PID
  local w
  [ -n "${UNFOCUSED:-}" ] && return 0
  w=$(DISPLAY=$1 xdotool search --onlyvisible --pid "$2" 2>/dev/null | head -n 1)
  if [ -z "$w" ] || ! DISPLAY=$1 xdotool windowfocus "$w"; then
    # One window focused and one not would compare unlike costs.
    echo "window_rest: the window of process $2 was not given the focus (UNFOCUSED=1 measures both without)" >&2
    exit 1
  fi
}
focus "$peer_display" "$peer"
focus "$app_display" "$app"
tab() { DISPLAY=$app_display xdotool mousemove "$1" 645 click 1; }
# Each tab's page is loaded once before the spells, and each spell begins a few seconds after
# its tab was shown.
settle=${SETTLE:-8}
tab 234
sleep "$settle"
tab 47
sleep 20

read -r -a names <<<"${NAMES:-home favourites minibrowser}"
for r in $(seq 0 $((reps - 1))); do
  for k in $(seq 0 $((${#names[@]} - 1))); do
    case ${names[$(((r + k) % ${#names[@]}))]} in
      home)
        tab 47
        sleep "$settle"
        measure home "$app" "$app_xserver"
        ;;
      favourites)
        tab 234
        sleep "$settle"
        measure favourites "$app" "$app_xserver"
        ;;
      minibrowser) measure minibrowser "$peer" "$peer_xserver" ;;
    esac
  done
done

# The median and the range of each column.
summary() {  # summary FILE COLUMN
  cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
echo "window at rest: $reps repetitions of $secs s, programs on cores $cpus, load: ${load:-none of its own}," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %-22s %-22s %s\n' "" "CPU % of a core" "wake-ups a second" "X server CPU %"
for n in "${names[@]}"; do
  label=$n
  case $n in
    home) label="application, home page" ;;
    favourites) label="application, favourites tab" ;;
    minibrowser) label="MiniBrowser, the same home page" ;;
  esac
  printf '%-34s %-22s %-22s %s\n' "$label" "$(summary "$work/$n" 1)" "$(summary "$work/$n" 2)" "$(summary "$work/$n" 3)"
done
echo "by process, CPU % of a core / wake-ups a second (medians):"
for n in "${names[@]}"; do
  printf '  %-12s UI %s / %s   web content %s / %s   network %s / %s\n' "$n" \
    "$(summary "$work/$n" 4 | cut -d' ' -f1)" "$(summary "$work/$n" 5 | cut -d' ' -f1)" \
    "$(summary "$work/$n" 6 | cut -d' ' -f1)" "$(summary "$work/$n" 7 | cut -d' ' -f1)" \
    "$(summary "$work/$n" 8 | cut -d' ' -f1)" "$(summary "$work/$n" 9 | cut -d' ' -f1)"
done
