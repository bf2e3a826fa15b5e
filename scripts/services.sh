#!/usr/bin/env bash
# Starts what the tests need besides the build: a virtual display for the windows, the
# system message bus and the service-publishing daemon. The daemon runs in a private network namespace whose only
# multicast link is a veth pair inside it, so nothing it announces leaves the machine.
# Sourced by scripts/test.sh; safe to call when they already run.
start_test_services() {
  export AVAHI_COMPAT_NOWARN=1
  start_virtual_display
  if ! command -v dbus-daemon >/dev/null || ! command -v avahi-daemon >/dev/null; then
    echo "services: dbus-daemon or avahi-daemon missing; publication tests take their not-published path"
    return 0
  fi
  mkdir -p /run/dbus
  if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    rm -f /run/dbus/pid
    dbus-daemon --system --fork || { echo "services: could not start dbus"; return 0; }
  fi
  if ! avahi-daemon --check 2>/dev/null; then
    rm -f /run/avahi-daemon/pid
    unshare --net sh -c '
      ip link set lo up &&
      ip link add mdns0 type veth peer name mdns1 &&
      ip link set mdns0 multicast on up && ip link set mdns1 up &&
      ip addr add 192.0.2.1/24 dev mdns0 &&
      avahi-daemon -D --no-rlimits' || echo "services: could not start avahi-daemon in a private namespace"
    for _ in $(seq 1 50); do avahi-daemon --check 2>/dev/null && break; sleep 0.1; done
  fi
}

# A virtual display for the tests that open windows: an X server of our own on a free
# display number, exported as DISPLAY. A display that already answers is kept.
start_virtual_display() {
  if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then return 0; fi
  if ! command -v Xvfb >/dev/null; then
    echo "services: Xvfb missing; the window tests are skipped"
    return 0
  fi
  if ! new_virtual_display; then
    echo "services: Xvfb did not start; the window tests are skipped"
    return 0
  fi
  trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
}

# Starts an X server on a display number it finds free, exports DISPLAY and sets XVFB_PID;
# fails when none starts. Arguments go before the server's command (a wrapper such as setpriv).
new_virtual_display() {
  command -v Xvfb >/dev/null || return 1
  local fifo_dir fifo number
  # The pipe in a folder of this user's own, where no one else can put something first.
  fifo_dir=$(mktemp -d) || return 1
  fifo=$fifo_dir/display
  mkfifo -m 600 "$fifo" || { rmdir "$fifo_dir"; return 1; }
  "$@" Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r -t 20 number <"$fifo" || number=""
  rm -rf "$fifo_dir"
  if [ -z "$number" ]; then
    kill "$XVFB_PID" 2>/dev/null
    XVFB_PID=
    return 1
  fi
  export DISPLAY=":$number"
}
