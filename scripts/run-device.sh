#!/usr/bin/env bash
# The second half of scripts/run.sh, once the device is its and the build done: the stand-ins
# of what the application talks to and the application itself, on the network it was given
# (the machine's, or a namespace of the device's own). The device's files ($RUN_FILES) hold
# its logs, its screenshot and the content server's state. The run's locks are inherited on
# descriptors 7 and 8 and held until it ends; nothing it starts inherits them.
# --help prints these lines and does nothing else.
case "${1-}" in -h | --help) sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/release/app/app
if [ ! -x "$app" ]; then
  echo "run: $app was not built" >&2
  exit 1
fi
export NO_AT_BRIDGE=1
# The stand-ins' lines go to <device files>/log/<name>.log, begun afresh at each run, so that
# this terminal keeps the script's own lines and the application's. The last run's log is
# moved aside (<name>.log.1), never emptied: whatever still writes it keeps its own file.
logs=$RUN_FILES/log
mkdir -p -m 700 "$logs"
shown_logs=${logs#"$(pwd)/"}
stand_ins=()
# Ctrl+C or SIGTERM while the stand-ins start ends what has started, with the signal's status.
end_stand_ins() { for stand_in in "${stand_ins[@]}"; do kill "$stand_in" 2>/dev/null || true; done; }
trap 'end_stand_ins; exit 130' INT
trap 'end_stand_ins; exit 143' TERM
# A stand-in ends with this script, also when the script is killed.
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig TERM)
# start_stand_in NAME READY COMMAND...: starts COMMAND with its lines in the device's
# log/NAME.log and waits for the line that says it is ready (READY); one that ends first is
# named here with its last line (a port already taken, ...).
start_stand_in() {
  local name=$1 ready=$2 log="$logs/$1.log"
  shift 2
  if [ -e "$log" ] && [ ! -L "$log" ]; then mv -f "$log" "$log.1"; fi
  # The log is the user's alone; what the stand-in makes keeps the usual modes.
  local mask
  mask=$(umask)
  (
    umask 077
    exec >>"$log" 2>&1 7>&- 8>&-
    umask "$mask"
    exec "${deathsig[@]}" "$@"
  ) &
  local pid=$!
  # Its end is said in its log, not by the shell here (one stopped by hand is no news).
  disown "$pid"
  stand_ins+=("$pid")
  for _ in $(seq 1 300); do
    # The log may not be there yet: the stand-in opens it as it starts.
    grep -qs -- "$ready" "$log" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run: $name did not start: $(tail -n 1 "$log")" >&2
      return 0
    fi
    sleep 0.1
  done
  echo "run: $name has not said it is ready; see $shown_logs/$name.log" >&2
}
# The analytics log service's stand-in, where the application's log-service addresses point
# by default (unless $APP_LOG_SERVICE names others); it ends with the application.
if [ -z "${APP_LOG_SERVICE:-}" ] && [ -x build/release/testkit/log_service ]; then
  start_stand_in log_service "listening on" build/release/testkit/log_service
fi
# The content server's and the restricted-mode host's stand-ins, where the application's site
# addresses point by default (unless $APP_CONTENT_SERVER names another); they end with it.
# Their state (the name, the favourites, the pictures) stays in the device's files, so that a
# restart meets the same server.
if [ -z "${APP_CONTENT_SERVER:-}" ] && [ -x build/release/testkit/content_server ]; then
  start_stand_in content_server "content server at" build/release/testkit/content_server --state "$RUN_FILES/content-server"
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
echo "run: the stand-ins write their lines to $shown_logs/ (one file each)"
args=("$@")
virtual=
if [ -n "${RUN_VIRTUAL_DISPLAY:-}" ]; then
  export DISPLAY=$RUN_VIRTUAL_DISPLAY
  virtual=1
elif [ -z "${DISPLAY:-}" ] || { command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; }; then
  # shellcheck source=scripts/services.sh
  source scripts/services.sh
  unset DISPLAY
  start_virtual_display 7>&- 8>&-
  virtual=1
fi
if [ -n "$virtual" ]; then
  if [ -z "${DISPLAY:-}" ]; then
    echo "run: no display and no virtual display; the application runs without its window" >&2
  elif [ ${#args[@]} -eq 0 ]; then
    args=(--screenshot "$RUN_FILES/screenshot.png")
    echo "run: no desktop display; the window is drawn on the virtual display $DISPLAY and written to" \
      "${RUN_FILES#"$(pwd)/"}/screenshot.png"
  else
    echo "run: no desktop display; the window is drawn on the virtual display $DISPLAY"
  fi
fi
# The application's lines all go to <device files>/log/app.log; the terminal shows the ones
# meant for the person at the desktop: not the components' own timestamped log lines (the
# SDKs', the shell's, the local server's), of which it only says once when the local server
# could not be published (scripts/desktop-lines.sh). RUN_VERBOSE=1 shows every line here as
# well. The filter ignores Ctrl+C, so that the application's last lines still reach both.
app_log=$logs/app.log
if [ -e "$app_log" ] && [ ! -L "$app_log" ]; then mv -f "$app_log" "$app_log.1"; fi
(umask 077 && : >>"$app_log")
echo "run: the application's own log lines are in $shown_logs/app.log (RUN_VERBOSE=1 shows them here too)"
# shellcheck source=scripts/desktop-lines.sh
source scripts/desktop-lines.sh
show_for_desktop() {
  trap '' INT TERM
  exec 7>&- 8>&-
  if [ "${RUN_VERBOSE:-}" = 1 ]; then exec tee -a "$app_log" >&2; fi
  tee -a "$app_log" | desktop_lines "$shown_logs"
}
# The application starts with SIGUSR2 blocked (exec keeps the mask), so that a screenshot asked
# for before its handler is there waits for it rather than ending the process; its pid is said
# once the signal is blocked. It ends with this script, also when the script is killed (the
# next run then finds the device free).
block_usr2=()
env --block-signal=USR2 true 2>/dev/null && block_usr2=(env --block-signal=USR2)
app_deathsig=()
command -v setpriv >/dev/null && app_deathsig=(setpriv --pdeathsig TERM)
"${block_usr2[@]}" "${app_deathsig[@]}" "$app" "${args[@]}" 7>&- 8>&- 2> >(show_for_desktop) &
pid=$!
# SigBlk is a mask in hexadecimal; SIGUSR2 (12) is its 0x800 bit.
for _ in $(seq 1 100); do
  blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null || true)
  if [ -z "$blocked" ] || [ $((0x$blocked & 0x800)) -ne 0 ]; then break; fi
  sleep 0.05
done
echo "run: the application is process $pid (kill -USR2 $pid writes a screenshot when one was asked for)"
# Beside the run's pid on its lock, for a next run should this one be killed.
printf '%s\n' "$pid" >>"$DEVICE_ROOT/run.lock"
# Ctrl+C also reaches the application, which may end before the wait below notices the
# signal: the run's status says the signal (130 after Ctrl+C, 143 after SIGTERM) either way.
interrupted=
trap 'interrupted=130; kill -TERM "$pid" 2>/dev/null || true' INT
trap 'interrupted=143; kill -TERM "$pid" 2>/dev/null || true' TERM
status=0
wait "$pid" || status=$?
# The first wait returns early when a signal arrives; the application then ends on its own.
wait "$pid" 2>/dev/null || true
end_stand_ins
exit "${interrupted:-$status}"
