#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UBSan, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QUORBEL_TEST_BUILD_DIR:-build-asan}
cmake -S . -B "$build" -DQUORBEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

# The tests run as on a desktop, where the device manager probes every disk
# after each write to it.  When the machine runs none, one is started here
# (its output to /dev/null, so that it holds none of ctest's pipes) and
# stopped again when this script ends, however it ends.
udevd_pids() {
  local comm
  for comm in /proc/[0-9]*/comm; do
    [ "$(cat "$comm" 2>/dev/null)" = systemd-udevd ] && basename "$(dirname "$comm")"
  done
  return 0
}
started_udevd=
stop_started_udevd() {
  [ -n "$started_udevd" ] || return 0
  kill $started_udevd 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 $started_udevd 2>/dev/null || return 0
    sleep 0.1
  done
}
udevd=/lib/systemd/systemd-udevd
if [ -z "$(udevd_pids)" ]; then
  if [ "$(id -u)" -eq 0 ] && [ -x "$udevd" ]; then
    trap stop_started_udevd EXIT
    if "$udevd" --daemon </dev/null >/dev/null 2>&1; then
      started_udevd=$(udevd_pids)
      udevadm trigger --subsystem-match=block </dev/null >/dev/null 2>&1 || true
      udevadm settle --timeout=60 </dev/null >/dev/null 2>&1 || true
    else
      echo "test.sh: systemd-udevd could not be started; the tests that need it will say so and skip" >&2
    fi
  else
    echo "test.sh: systemd-udevd is not running and cannot be started here (needs root);" \
         "the tests that need it will say so and skip" >&2
  fi
fi

(
  cd "$build"
  ctest -j"$(( $(nproc) * 2 ))" --output-on-failure --timeout 900
)
# The fuzz targets, briefly, with libFuzzer (the corpora were replayed by ctest above).
scripts/fuzz-smoke.sh
# The Windows build, its tests under wine, and its comparison with this build.
QUORBEL_LINUX_BUILD="$build" scripts/build-windows.sh
