#!/usr/bin/env bash
# The web view benchmark needs a display: a virtual one when none is there.
# Usage: bench/webview.sh build/release/bench/bench_webview [benchmark options]
set -euo pipefail
bin=$(realpath "${1:?usage: $0 path/to/bench_webview}")
shift
cd "$(dirname "$0")/.."
source scripts/services.sh
start_virtual_display
NO_AT_BRIDGE=1 "$bin" "$@"
