#!/usr/bin/env bash
# Release build, then the application on the device under var/device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)"
export DEVICE_ROOT=${DEVICE_ROOT:-$(pwd)/var/device}
if [ -x build/release/app/app ]; then
  exec build/release/app/app "$@"
fi
echo "run: build/release/app/app was not built" >&2; exit 1
