#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UBSan, and runs every test.
#   scripts/test.sh           every test, the fuzz smoke run and the Windows build (what CI runs)
#   scripts/test.sh --quick   the quick tier only (ctest -L quick), for the edit-build-test loop
set -euo pipefail
cd "$(dirname "$0")/.."
quick=
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
source scripts/stage.sh
scripts/install-deps.sh
build=${QUORBEL_TEST_BUILD_DIR:-build-asan}
run_stage "test.sh: configuring $build" \
  cmake -S . -B "$build" -DQUORBEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_stage "test.sh: building $build (ASan + UBSan)" cmake --build "$build" -j"$(nproc)"

# The quick tier needs none of the desktop's services.
if [ -n "$quick" ]; then
  cd "$build"
  exec ctest -L quick -j"$(( $(nproc) * 2 ))" --output-on-failure --timeout 900
fi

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
started_services=()
stop_started_services() {
  local pid
  for pid in "${started_services[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_services[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  stop_started_udevd
}
trap stop_started_services EXIT
udevd=/lib/systemd/systemd-udevd
if [ -z "$(udevd_pids)" ]; then
  if [ "$(id -u)" -eq 0 ] && [ -x "$udevd" ]; then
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

# A desktop's services for the tests of the installer run by an ordinary
# user: the system bus, the policy service (polkit) and the disk service
# (udisks2).  Each is started here only when none runs, and stopped again on
# every way out; without them those tests say so and skip.
process_running() {
  local comm
  for comm in /proc/[0-9]*/comm; do
    [ "$(cat "$comm" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}
start_service() {  # NAME COMMAND...: started in the background when no NAME runs
  local name=$1; shift
  process_running "$name" && return 0
  [ -x "$1" ] || { echo "test.sh: $1 is missing; the tests that need it will skip" >&2; return 0; }
  "$@" </dev/null >/dev/null 2>&1 &
  started_services+=($!)
}
if [ "$(id -u)" -eq 0 ]; then
  if ! process_running dbus-daemon; then
    mkdir -p /run/dbus
    rm -f /run/dbus/pid /run/dbus/system_bus_socket  # left by a bus that is gone
    if dbus-daemon --system --fork --print-pid >/tmp/quorbel-test-dbus.pid 2>/dev/null; then
      started_services+=("$(cat /tmp/quorbel-test-dbus.pid)")
    fi
    rm -f /tmp/quorbel-test-dbus.pid
  fi
  start_service polkitd /usr/lib/polkit-1/polkitd --no-debug
  start_service udisksd /usr/libexec/udisks2/udisksd --no-debug
else
  echo "test.sh: the desktop's services can only be started by root; the tests that need them will skip" >&2
fi

(
  cd "$build"
  ctest -j"$(( $(nproc) * 2 ))" --output-on-failure --timeout 900
)
# What the fault sweeps covered in this run.
scripts/coverage-table.sh "$build"
# The fuzz targets, briefly, with libFuzzer (the corpora were replayed by ctest above).
scripts/fuzz-smoke.sh
# The Windows build, its tests under wine, and its comparison with this build.
QUORBEL_LINUX_BUILD="$build" scripts/build-windows.sh
# The release as users get it: the Debian packages (built by dpkg-buildpackage,
# lintian-clean) and the Windows archive of the programs tested just above,
# into dist/; then the packages installed, used from /usr/bin and purged.
run_stage "test.sh: the release into dist/ (packages, lintian, the Windows archive)" \
  scripts/release.sh --windows-from "${QUORBEL_WINDOWS_BUILD_DIR:-build-windows}"
run_stage "test.sh: installing the packages, using them from /usr/bin, purging them" \
  env QUORBEL_LINUX_BUILD="$build" scripts/check-packages.sh dist
