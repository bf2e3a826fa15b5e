#!/bin/sh
# Runs a test program in a network namespace of its own, with a loopback interface alone: the
# fixed ports the system uses (its local server's 8888, the services' default addresses) are
# then this run's, whatever else runs on the machine (another test run, or the application
# with its stand-ins). The display and the message buses are reached through files, which
# the namespace leaves alone. Where namespaces are not permitted (not root) the program runs
# as it is.
#
#   scripts/own-network.sh PROGRAM [ARGUMENTS...]
if unshare --net true 2>/dev/null && command -v ip >/dev/null 2>&1; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
