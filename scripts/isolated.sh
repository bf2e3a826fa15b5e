#!/usr/bin/env bash
# Runs a test program with a network and a display of its own.
#
# Network: a namespace of its own, so the fixed ports the system uses (its local server's 8888,
# the services' default addresses) are this run's, whatever else runs on the machine (another
# test run, or the application with its stand-ins). Besides the loopback interface the namespace
# has a link with a default route whose far end is inside it too, so the program sees a network
# as on a device (reachability, the analytics SDK's sending rules) while nothing it sends leaves
# the namespace. Where a namespace cannot be made (no unshare or ip, no privilege for it, as in a
# plain container) the program runs on the machine's network: alone on a machine it does not
# notice the difference, beside other runs the fixed ports are shared again.
#
# Display: a virtual X server of its own, so that windows of test programs running side by side
# never cover each other, and a click or a screenshot of one program reaches its own window.
# The server dies with this script. Without Xvfb the program keeps the display it was given.
# The display and the message buses are reached through files, which the namespace leaves alone.
#
# Temporary files: $TMPDIR is a folder of this run's own, removed when the program ends, so that
# nothing its processes leave there outlives the program. A death test's child, or a child
# killed by its parent, never reaches its clean-up, and a write that comes after a folder was
# removed makes it again.
#
#   scripts/isolated.sh PROGRAM [ARGUMENTS...]
# --help prints these lines and does nothing else.
case "${1-}" in -h | --help) sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -u

source "$(dirname "$0")/services.sh"
xvfb=
deathsig=()
command -v setpriv >/dev/null 2>&1 && deathsig=(setpriv --pdeathsig KILL)
if new_virtual_display "${deathsig[@]}"; then xvfb=$XVFB_PID; fi

setup='ip link set lo up &&
  ip link add own0 type veth peer name own1 &&
  ip link set own0 up && ip link set own1 up &&
  ip addr add 192.0.2.2/24 dev own0 &&
  ip route add default via 192.0.2.1 dev own0'
run=("$@")
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare --net sh -c "$setup" >/dev/null 2>&1; then
  run=(unshare --net -- sh -c "$setup"' && exec "$@"' sh "$@")
fi
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/test-run-XXXXXX") && export TMPDIR=$run_tmp || run_tmp=

"${run[@]}" &
program=$!
trap 'kill -TERM "$program" 2>/dev/null' TERM INT HUP
while :; do
  wait "$program"
  rc=$?
  # A trapped signal ends the wait early; the program is still finishing.
  kill -0 "$program" 2>/dev/null || break
done
if [ -n "$xvfb" ]; then
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
fi
[ -z "$run_tmp" ] || rm -rf "$run_tmp"
exit "$rc"
