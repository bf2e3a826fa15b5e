#!/usr/bin/env bash
# Installs every system package the build, the tests, the fuzz targets and the benchmarks need.
# Safe to run again: when everything is present it returns without touching apt.
# --help prints these lines and does nothing else.
case "${1-}" in -h | --help) sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  # runs the check of the layers (scripts/check-layers.py)
  python3
  clang clang-format lld libclang-rt-14-dev libfuzzer-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries the system and its platform layer are built on
  libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3 zlib1g-dev libxml2-dev
  libwebp-dev libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libgif-dev libtiff-dev libopenjp2-7-dev
  # pkg-config modules they provide: glib-2.0 gio-2.0 cairo icu-uc icu-i18n libplist-2.0
  # libwebp libwebpdemux libwebpmux libpng libjpeg libtiff-4 libopenjp2 avahi-compat-libdns_sd webkit2gtk-4.1
  libcairo2-dev libglib2.0-dev libicu-dev libplist-dev nlohmann-json3-dev
  # the MIME types of file extensions (multipart file parts)
  shared-mime-info
  libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus
  libwebkit2gtk-4.1-dev libgtk-3-dev libxtst-dev libx11-dev xvfb xauth libgl1-mesa-dri
  # xdotool drives the window as a person would (the window tests and the README)
  xdotool
  # (pkg-config modules webkit2gtk-4.1, gtk+-3.0, xtst, x11)
  # text: Pango over Cairo with fontconfig (pkg-config module pangocairo); DejaVu for Latin,
  # WenQuanYi Micro Hei for Chinese
  libpango1.0-dev libpixman-1-dev libfontconfig-dev fontconfig fonts-dejavu-core fonts-wqy-microhei
  # peers for tests and benchmarks
  libspdlog-dev wrk nginx lighttpd curl iproute2 procps attr
  # libvips: the blur benchmark's second peer
  libvips-dev
  # the openssl command makes test certificates and is the TLS peer; ca-certificates holds the system anchors
  openssl ca-certificates
  # libthrift (with the boost headers it needs): a reference for the analytics wire format, tests only
  libthrift-dev thrift-compiler libboost-dev
  # node runs the WebSocket client of the server's tests (npm comes with the machine's Node.js)
  nodejs
)
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# node's ws package, the real WebSocket client of the server's tests, in the checkout's
# git-ignored var/; without it those tests skip with a message.
install_node_packages() {
  [ -f "$ROOT/var/npm/node_modules/ws/package.json" ] && return 0
  command -v npm >/dev/null 2>&1 || { echo "setup: npm is missing; the tests that need node's ws will skip"; return 0; }
  mkdir -p "$ROOT/var/npm"
  # One exact version (it has no dependencies of its own), the one the tests were written against.
  local out
  if ! out=$(npm install --prefix "$ROOT/var/npm" --no-audit --no-fund --loglevel=error ws@8.23.2 2>&1); then
    printf '%s\n' "$out" | tail -n 5
    echo "setup: npm could not install ws; the tests that need it will skip"
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_node_packages
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx and lighttpd are benchmark peers only; keep their packaged services from holding ports.
for svc in nginx lighttpd; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
install_node_packages
echo "setup: done"
