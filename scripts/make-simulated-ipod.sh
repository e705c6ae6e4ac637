#!/usr/bin/env bash
# Builds a simulated 5.5G iPod disk image for trying the tools by hand:
#   scripts/make-simulated-ipod.sh PATH [SIZE_MB]
# Uses build/bin/make-ipod-image (or $QUORBEL_BUILD_DIR/bin/make-ipod-image),
# building that target first when it is missing.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PATH [SIZE_MB]   (SIZE_MB defaults to 320, at least 232)" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORBEL_BUILD_DIR:-$root/build}
tool=$build/bin/make-ipod-image
if [ ! -x "$tool" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" --target make-ipod-image -j2 >/dev/null
fi
exec "$tool" simulated "$@"
