#!/usr/bin/env bash
# Release build of the application and the stand-ins it talks to (nothing else), then the
# application on the device under var/device, in a window on the desktop's display. Without
# a display it runs under a virtual one and, unless other options are given, writes what
# the window shows to var/screenshot.png a few seconds after the launch and again on each
# SIGUSR2 (kill -USR2 <pid>). Options go to the application: --screenshot PATH,
# --screenshot-delay SECONDS, --quit-after-screenshot. JOBS sets the compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEVICE_ROOT=${DEVICE_ROOT:-$(pwd)/var/device}
# The application runs once per device: while it runs, its lock beside its container is held
# (the application checks it too, and says the same).
bundle_id=$(sed -n '/<key>CFBundleIdentifier<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' app/bundle/Info.plist)
lock="$DEVICE_ROOT/apps/$bundle_id.lock"
if [ -f "$lock" ] && [ ! -L "$lock" ] && command -v flock >/dev/null && ! flock --nonblock --shared "$lock" true 2>/dev/null; then
  holder=$(head -c 24 "$lock" | tr -dc 0-9)
  echo "run: the application already runs on the device $DEVICE_ROOT${holder:+, as process $holder}; end it" \
    "first${holder:+ (kill $holder)}, or run this one on another device (DEVICE_ROOT=<folder> scripts/run.sh)" >&2
  exit 1
fi
bash scripts/setup.sh
# The compiler cache is keyed on paths relative to the checkout, so that another clone of the
# same commits builds from what this one compiled (as scripts/test.sh does).
export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only what this script starts: the application and the stand-ins of what it talks to.
cmake --build build/release -j"${JOBS:-$(nproc)}" --target app content_server log_service share_service pal_peer kite_peer open_platform
export NO_AT_BRIDGE=1
app=build/release/app/app
if [ ! -x "$app" ]; then
  echo "run: $app was not built" >&2
  exit 1
fi
# The stand-ins' lines go to var/log/<name>.log, begun afresh at each run, so that this
# terminal keeps the script's own lines and the application's.
logs=$(pwd)/var/log
mkdir -p -m 700 "$logs"
stand_ins=()
# start_stand_in NAME READY COMMAND...: starts COMMAND with its lines in var/log/NAME.log and
# waits for the line that says it is ready (READY); one that ends first is named here with
# its last line (a port already taken, ...).
start_stand_in() {
  local name=$1 ready=$2 log="$logs/$1.log"
  shift 2
  : >"$log"
  "$@" >>"$log" 2>&1 &
  local pid=$!
  # Its end is said in its log, not by the shell here (one stopped by hand is no news).
  disown "$pid"
  stand_ins+=("$pid")
  for _ in $(seq 1 300); do
    grep -q -- "$ready" "$log" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run: $name did not start: $(tail -n 1 "$log")" >&2
      return 0
    fi
    sleep 0.1
  done
  echo "run: $name has not said it is ready; see var/log/$name.log" >&2
}
# The analytics log service's stand-in, where the application's log-service addresses point
# by default (unless $APP_LOG_SERVICE names others); it ends with the application.
if [ -z "${APP_LOG_SERVICE:-}" ] && [ -x build/release/testkit/log_service ]; then
  start_stand_in log_service "listening on" build/release/testkit/log_service
fi
# The content server's and the restricted-mode host's stand-ins, where the application's site
# addresses point by default (unless $APP_CONTENT_SERVER names another); they end with it.
# Their state (the name, the favourites, the pictures) stays in var/content-server, beside
# the device, so that a restart meets the same server.
if [ -z "${APP_CONTENT_SERVER:-}" ] && [ -x build/release/testkit/content_server ]; then
  start_stand_in content_server "content server at" build/release/testkit/content_server --state "$(pwd)/var/content-server"
fi
# The share service's stand-in, where the share SDK's requests go by default (unless
# $APP_SHARE_SERVICE names another address); it ends with the application.
if [ -z "${APP_SHARE_SERVICE:-}" ] && [ -x build/release/testkit/share_service ]; then
  start_stand_in share_service "listening on" build/release/testkit/share_service
fi
# The Pal and Kite applications' stand-ins: each installs itself on the device, naming how
# to start it again, and answers what the application sends it. Either one that is stopped
# is started again by the application when it shares to it, with its lines in the same log;
# they end with the application.
if [ -x build/release/testkit/pal_peer ]; then
  start_stand_in pal_peer "installed on" build/release/testkit/pal_peer --log "$logs/pal_peer.log"
fi
if [ -x build/release/testkit/kite_peer ]; then
  start_stand_in kite_peer "Kite is installed" build/release/testkit/kite_peer --log "$logs/kite_peer.log"
fi
# The open platforms' stand-ins: Kite's web authorisation pages, Kite's statistics service and
# the Pal open platform, where the Kite SDK's web authorisation and statistics reports and the
# Pal SDK's service addresses point by default (unless $APP_KITE_OPEN_PLATFORM,
# $APP_KITE_STATISTICS or $APP_PAL_* name others); they end with the application.
if [ -x build/release/testkit/open_platform ]; then
  start_stand_in open_platform "Kite's web authorisation pages" build/release/testkit/open_platform
fi
echo "run: the stand-ins write their lines to var/log/ (one file each)"
args=("$@")
if [ -z "${DISPLAY:-}" ] || { command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; }; then
  # shellcheck source=scripts/services.sh
  source scripts/services.sh
  unset DISPLAY
  start_virtual_display
  if [ -z "${DISPLAY:-}" ]; then
    echo "run: no display and no virtual display; the application runs without its window" >&2
  elif [ ${#args[@]} -eq 0 ]; then
    mkdir -p var
    args=(--screenshot "$(pwd)/var/screenshot.png")
    echo "run: no desktop display; the window is drawn on the virtual display $DISPLAY and written to var/screenshot.png"
  fi
fi
"$app" "${args[@]}" &
pid=$!
echo "run: the application is process $pid (kill -USR2 $pid writes a screenshot when one was asked for)"
trap 'kill -TERM "$pid" 2>/dev/null' INT TERM
wait "$pid" || status=$?
# The first wait returns early when a signal arrives; the application then ends on its own.
wait "$pid" 2>/dev/null || true
for stand_in in "${stand_ins[@]}"; do kill "$stand_in" 2>/dev/null || true; done
exit "${status:-0}"
