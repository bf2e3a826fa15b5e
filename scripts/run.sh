#!/usr/bin/env bash
# Release build of the application and the stand-ins it talks to (nothing else), then the
# application on the device under var/device (or $DEVICE_ROOT), in a window on the desktop's
# display. Without a display it runs under a virtual one and, unless other options are given,
# writes what the window shows to the device's screenshot a few seconds after the launch and
# again on each SIGUSR2 (kill -USR2 <pid>).
#
#   scripts/run.sh [--screenshot PATH] [--screenshot-delay SECONDS] [--quit-after-screenshot]
#
# The options go to the application. DEVICE_ROOT names another device folder, JOBS the
# compile jobs; APP_CONTENT_SERVER, APP_LOG_SERVICE and APP_SHARE_SERVICE point the
# application at other services (their stand-ins then stay off).
#
# Each device's run is whole and apart: its own stand-ins, its own local server, its own logs,
# screenshot and content-server state. The first run on the machine uses the machine's network;
# a run beside it gets a network namespace of its own (with the same loopback ports), or, where
# none can be made, refuses in one line naming the busy port and what holds it.
# --help prints these lines and does nothing else.
case "${1-}" in -h | --help) sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
# Options the application does not take are refused before anything is built or started.
refuse_options() {
  echo "run: $1; usage: scripts/run.sh [--screenshot PATH [--screenshot-delay SECONDS] [--quit-after-screenshot]]" \
    "(--help says more)" >&2
  exit 2
}
screenshot='' quit=''
for ((i = 1; i <= $#; i++)); do
  case ${!i} in
    --screenshot | --screenshot-delay)
      ((i < $#)) || refuse_options "${!i} takes a value"
      [ "${!i}" = --screenshot ] && screenshot=1
      i=$((i + 1))
      ;;
    --quit-after-screenshot) quit=1 ;;
    *) refuse_options "unknown option ${!i}" ;;
  esac
done
[ -z "$quit" ] || [ -n "$screenshot" ] || refuse_options "--quit-after-screenshot needs --screenshot"
# Ctrl+C or SIGTERM during the setup or the build ends the run there (once the step at hand
# ends), with the shell's usual status for the signal.
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$(dirname "$0")/.."
export DEVICE_ROOT=${DEVICE_ROOT:-$(pwd)/var/device}
# A device folder whose name begins with "-" is a path all the same, never an option.
case $DEVICE_ROOT in -*) DEVICE_ROOT=./$DEVICE_ROOT ;; esac
bundle_id=$(sed -n '/<key>CFBundleIdentifier<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' app/bundle/Info.plist)

# The application runs once per device: while it runs, its lock beside its container is held
# (the application checks it too, and says the same).
refuse_if_the_application_runs() {
  local lock="$DEVICE_ROOT/apps/$bundle_id.lock" holder
  if [ -f "$lock" ] && [ ! -L "$lock" ] && ! flock --nonblock --shared "$lock" true 2>/dev/null; then
    holder=$(head -c 24 "$lock" | tr -dc 0-9)
    echo "run: the application already runs on the device $DEVICE_ROOT${holder:+, as process $holder}; end it" \
      "first${holder:+ (kill $holder)}, or run this one on another device (DEVICE_ROOT=<folder> scripts/run.sh)" >&2
    exit 1
  fi
}

# The run takes its device for its whole life with a lock of its own, before the setup, the
# build or any log, so that a second run on the device refuses at once rather than building,
# starting stand-ins and truncating logs beside the first one's start.
mkdir -p -m 700 -- "$DEVICE_ROOT"
run_lock="$DEVICE_ROOT/run.lock"
if [ -L "$run_lock" ] || { [ -e "$run_lock" ] && [ ! -f "$run_lock" ]; }; then
  echo "run: $run_lock is not a regular file; remove it first" >&2
  exit 1
fi
exec 8<>"$run_lock"
chmod 600 "$run_lock"
if ! flock --nonblock 8; then
  refuse_if_the_application_runs
  holder=$(head -n 1 "$run_lock" | head -c 24 | tr -dc 0-9)
  echo "run: the device $DEVICE_ROOT is already taken by another scripts/run.sh${holder:+ (process $holder)};" \
    "end it first${holder:+ (kill $holder)}, or run this one on another device (DEVICE_ROOT=<folder> scripts/run.sh)" >&2
  exit 1
fi
# The application of an earlier run that was killed (its pid is the run lock's second line)
# was told to end when that run died: this run waits for it, and ends it if it lingers.
end_the_application_left() {
  local left lock="$DEVICE_ROOT/apps/$bundle_id.lock" exe
  left=$(sed -n 2p "$run_lock" | head -c 24 | tr -dc 0-9)
  [ -n "$left" ] && [ -f "$lock" ] && [ ! -L "$lock" ] || return 0
  ! flock --nonblock --shared "$lock" true 2>/dev/null || return 0
  [ "$(head -c 24 "$lock" | tr -dc 0-9)" = "$left" ] || return 0
  exe=$(readlink "/proc/$left/exe" 2>/dev/null || true)
  case $exe in "$(pwd)/build/release/app/app" | "$(pwd)/build/release/app/app (deleted)") ;; *) return 0 ;; esac
  echo "run: the application of an earlier run that was killed (process $left) still runs on the device; ending it first"
  local signal
  for signal in TERM KILL; do
    kill "-$signal" "$left" 2>/dev/null || true
    for _ in $(seq 1 100); do
      flock --nonblock --shared "$lock" true 2>/dev/null && return 0
      sleep 0.1
    done
  done
}
end_the_application_left
refuse_if_the_application_runs
printf '%s\n' "$$" >"$run_lock"

# One build at a time in build/release: a run beside another one's build waits for it.
mkdir -p build
exec 6>>build/release.lock
if ! flock --nonblock 6; then
  echo "run: another run builds in build/release; waiting for it"
  flock 6
fi
echo "run: checking the system packages the build needs (scripts/setup.sh)"
bash scripts/setup.sh
# The compiler cache is keyed on paths relative to the checkout, so that another clone of the
# same commits builds from what this one compiled (as scripts/test.sh does).
export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=1
echo "run: configuring the Release build in build/release (the first time takes half a minute)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "run: building the application and its stand-ins"
# Only what this script starts: the application and the stand-ins of what it talks to.
cmake --build build/release -j"${JOBS:-$(nproc)}" --target app content_server log_service share_service pal_peer kite_peer open_platform
exec 6>&-

# The device's logs, screenshot and content-server state: in var/ for the default device,
# inside the device's folder for any other.
if [ "$(realpath -m "$DEVICE_ROOT")" = "$(realpath -m var/device)" ]; then
  RUN_FILES=$(pwd)/var
else
  RUN_FILES=$DEVICE_ROOT
fi
export RUN_FILES

# Without a desktop display, a virtual one, started here on the machine's network so that its
# number is free on the whole machine and xdotool reaches it from any terminal, also when the
# device runs in a namespace of its own; it ends with the run.
RUN_VIRTUAL_DISPLAY=
if [ -z "${DISPLAY:-}" ] || { command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; }; then
  # shellcheck source=scripts/services.sh
  source scripts/services.sh
  unset DISPLAY
  deathsig=()
  command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)
  if new_virtual_display "${deathsig[@]}" 8>&-; then RUN_VIRTUAL_DISPLAY=$DISPLAY; fi
fi
export RUN_VIRTUAL_DISPLAY

# The ports this run's programs listen on, on the loopback interface.
ports=(8888)
[ -z "${APP_LOG_SERVICE:-}" ] && ports+=(8701 8702)
[ -z "${APP_CONTENT_SERVER:-}" ] && ports+=(8710 8711)
[ -z "${APP_SHARE_SERVICE:-}" ] && ports+=(8720)
ports+=(8730 8731 8740 8741 8742 8743 8744 8745 8746 8747 8748 8749 8750)
busy_port() {
  command -v ss >/dev/null || return 1
  local port
  for port in "${ports[@]}"; do
    if [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
# What listens on a port: "NAME (process PID)", or nothing when it cannot be seen.
port_holder() {
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -n 1 |
    sed 's/users:(("\([^"]*\)",pid=\([0-9]*\)/\1 (process \2)/'
}

# The machine's network is one run's at a time: the run that holds its lock (one lock per
# network namespace) and finds the ports free.
net=$(readlink /proc/self/ns/net 2>/dev/null | tr -dc 0-9)
# The lock lives in a folder of this user's own (a name in a shared folder could be taken
# first by anyone); another user's run on the same ports is found by the ports themselves.
lock_dir=${XDG_RUNTIME_DIR:-${HOME:-/nonexistent}/.cache}/$bundle_id
mkdir -p -m 700 "$lock_dir" 2>/dev/null || true
host_lock=
if [ -d "$lock_dir" ] && [ ! -L "$lock_dir" ] && [ -O "$lock_dir" ]; then
  host_lock="$lock_dir/run-network-${net:-0}.lock"
fi
on_host=0
other_run=0
if [ -n "$host_lock" ] && [ ! -L "$host_lock" ] && { exec 7>>"$host_lock"; } 2>/dev/null; then
  other_run=1
  if flock --nonblock 7; then
    other_run=0
    printf '%s %s\n' "$$" "$DEVICE_ROOT" >"$host_lock"
    if ! busy_port >/dev/null; then on_host=1; fi
  fi
  if [ "$on_host" = 0 ]; then exec 7>&-; fi
fi
if [ "$on_host" = 0 ]; then
  # Another device (or another program) has the machine's ports: this run gets a network of its
  # own, unless it must reach an address on the machine's network (a desktop display over TCP,
  # a service named by $APP_*) or no namespace can be made here.
  own_network_setup='ip link set lo up &&
    ip link add own0 type veth peer name own1 &&
    ip link set own0 up && ip link set own1 up &&
    ip addr add 192.0.2.2/24 dev own0 &&
    ip route add default via 192.0.2.1 dev own0'
  local_display=1
  case "${DISPLAY:-}" in "" | :* | unix:*) ;; *) local_display=0 ;; esac
  if [ "$local_display" = 1 ] && ! env | grep -q '^APP_\(CONTENT_SERVER\|RESTRICTED_HOST\|LOG_SERVICE\|SHARE_SERVICE\|KITE_\|PAL_\)' &&
    command -v unshare >/dev/null && command -v ip >/dev/null && unshare --net sh -c "$own_network_setup" >/dev/null 2>&1; then
    port=$(busy_port || true)
    if [ "$other_run" = 0 ] && [ -n "$port" ]; then
      holder=$(port_holder "$port")
      echo "run: port $port is taken${holder:+ by $holder}; this device runs in a network namespace of its own"
    else
      echo "run: another run has this machine's ports; this device runs in a network namespace of its own"
    fi
    exec unshare --net -- sh -c "$own_network_setup"' && exec bash scripts/run-device.sh "$@"' sh "$@"
  fi
  port=$(busy_port || true)
  if [ -n "$port" ]; then
    holder=$(port_holder "$port")
  else
    port=8888
    holder=$(head -c 4096 "$host_lock" 2>/dev/null | head -n 1 | sed 's/^\([0-9]*\) \(.*\)/scripts\/run.sh (process \1) of the device \2/')
  fi
  echo "run: port $port is taken${holder:+ by $holder}, and this run cannot have a network of its own here;" \
    "end that one first, or run this device after it" >&2
  exit 1
fi
exec bash scripts/run-device.sh "$@"
