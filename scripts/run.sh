#!/usr/bin/env bash
# Release build of the application and the stand-ins it talks to (nothing else), then the
# application on the device under var/device, in a window on the desktop's display. Without
# a display it runs under a virtual one and, unless other options are given, writes what
# the window shows to var/screenshot.png a few seconds after the launch and again on each
# SIGUSR2 (kill -USR2 <pid>). Options go to the application: --screenshot PATH,
# --screenshot-delay SECONDS, --quit-after-screenshot. JOBS sets the compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only what this script starts: the application and the stand-ins of what it talks to.
cmake --build build/release -j"${JOBS:-$(nproc)}" --target app content_server log_service share_service pal_peer kite_peer open_platform
export DEVICE_ROOT=${DEVICE_ROOT:-$(pwd)/var/device}
export NO_AT_BRIDGE=1
app=build/release/app/app
if [ ! -x "$app" ]; then
  echo "run: $app was not built" >&2
  exit 1
fi
# The analytics log service's stand-in, where the application's log-service addresses point
# by default (unless $APP_LOG_SERVICE names others); it ends with the application.
log_service=
if [ -z "${APP_LOG_SERVICE:-}" ] && [ -x build/release/testkit/log_service ]; then
  build/release/testkit/log_service &
  log_service=$!
fi
# The content server's and the restricted-mode host's stand-ins, where the application's site
# addresses point by default (unless $APP_CONTENT_SERVER names another); they end with it.
# Their state (the name, the favourites, the pictures) stays in var/content-server, beside
# the device, so that a restart meets the same server.
content_server=
if [ -z "${APP_CONTENT_SERVER:-}" ] && [ -x build/release/testkit/content_server ]; then
  build/release/testkit/content_server --state "$(pwd)/var/content-server" &
  content_server=$!
fi
# The share service's stand-in, where the share SDK's requests go by default (unless
# $APP_SHARE_SERVICE names another address); it ends with the application.
share_service=
if [ -z "${APP_SHARE_SERVICE:-}" ] && [ -x build/release/testkit/share_service ]; then
  build/release/testkit/share_service &
  share_service=$!
fi
# The Pal application's stand-in: installs itself on the device and answers what the
# application sends Pal; it ends with the application.
pal_peer=
if [ -x build/release/testkit/pal_peer ]; then
  build/release/testkit/pal_peer &
  pal_peer=$!
fi
# Kite, installed on the device, so that a share to Kite from the window gets Kite's answer;
# it ends with the application.
kite_peer=
if [ -x build/release/testkit/kite_peer ]; then
  build/release/testkit/kite_peer &
  kite_peer=$!
fi
# The open platforms' stand-ins: Kite's web authorisation pages, Kite's statistics service and
# the Pal open platform, where the Kite SDK's web authorisation and statistics reports and the
# Pal SDK's service addresses point by default (unless $APP_KITE_OPEN_PLATFORM,
# $APP_KITE_STATISTICS or $APP_PAL_* name others); they end with the application.
open_platform=
if [ -x build/release/testkit/open_platform ]; then
  build/release/testkit/open_platform &
  open_platform=$!
fi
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
if [ -n "$log_service" ]; then kill "$log_service" 2>/dev/null || true; fi
if [ -n "$content_server" ]; then kill "$content_server" 2>/dev/null || true; fi
if [ -n "$share_service" ]; then kill "$share_service" 2>/dev/null || true; fi
if [ -n "$pal_peer" ]; then kill "$pal_peer" 2>/dev/null || true; fi
if [ -n "$kite_peer" ]; then kill "$kite_peer" 2>/dev/null || true; fi
if [ -n "$open_platform" ]; then kill "$open_platform" 2>/dev/null || true; fi
exit "${status:-0}"
