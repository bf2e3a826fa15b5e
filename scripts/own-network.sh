#!/bin/sh
# Runs a test program in a network namespace of its own: the fixed ports the system uses (its
# local server's 8888, the services' default addresses) are then this run's, whatever else runs
# on the machine (another test run, or the application with its stand-ins). Besides the loopback
# interface the namespace has a link with a default route whose far end is inside it too, so the
# program sees a network as on a device (reachability, the analytics SDK's sending rules) while
# nothing it sends leaves the namespace. The display and the message buses are reached through
# files, which the namespace leaves alone.
#
# Where a namespace cannot be made (no unshare or ip, no privilege for it, as in a plain
# container) the program runs as it is, on the machine's network: alone on a machine it does not
# notice the difference, beside other runs the fixed ports are shared again.
#
#   scripts/own-network.sh PROGRAM [ARGUMENTS...]
setup='ip link set lo up &&
  ip link add own0 type veth peer name own1 &&
  ip link set own0 up && ip link set own1 up &&
  ip addr add 192.0.2.2/24 dev own0 &&
  ip route add default via 192.0.2.1 dev own0'
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare --net sh -c "$setup" >/dev/null 2>&1; then
  exec unshare --net -- sh -c "$setup"' && exec "$@"' sh "$@"
fi
exec "$@"
