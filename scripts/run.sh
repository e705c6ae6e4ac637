#!/usr/bin/env bash
# The first command: sets up, builds, makes a simulated 5.5G iPod (a sparse
# disk image with 2048-byte sectors), runs quorbel-installer on it in a window,
# and prints the finished disk's partition table and skarpel's listing.
#
#   scripts/run.sh [IMAGE]      IMAGE defaults to build/ipod.img
#
# With a display the window appears there and you click Finish yourself.
# Without one the window runs under Xvfb and this script clicks its button
# (Finish, or OK after a failure) with xdotool once the installer says it is done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/stage.sh

scripts/install-deps.sh
# A build as users get it: no sanitizers and no test hooks, whatever an earlier
# configuration of build/ chose.
run_stage "run.sh: configuring build" cmake -S . -B build -DQUORBEL_SANITIZE=OFF -DQUORBEL_TEST_HOOKS=OFF
run_stage "run.sh: building build" cmake --build build -j"$(nproc)"
# What users get carries none of the test hooks.
scripts/check-release-symbols.sh nm build/bin/skarpel build/bin/quorbel-installer

image=${1:-build/ipod.img}
rm -f "$image"
QUORBEL_BUILD_DIR=build scripts/make-simulated-ipod.sh "$image" 320
# The patching tool runs in the installer's temporary folder: the drive table
# must name the image by its full path.
image=$(realpath "$image")

installer=build/bin/quorbel-installer
export QUORBEL_DRIVES="$image@2048"
# The demo's backups and install logs stay in the build folder, out of the
# user's own ~/.local: build/demo/share/quorbel/backups and
# build/demo/state/quorbel.  Run through sudo, the installer would use the
# invoking user's home instead: it runs as the user it is.
export XDG_DATA_HOME="$root/build/demo/share" XDG_STATE_HOME="$root/build/demo/state"
unset SUDO_UID PKEXEC_UID
caption="Quorbel Installer for 5.5G"

# Runs the installer, waits for its last word, clicks the window's one visible
# button (Finish and OK sit in the same place) and returns its exit code.
run_and_click() {
  local log status=0
  log=$(mktemp -d)/installer.log
  "$installer" >"$log" 2>&1 &
  local pid=$!
  local deadline=$((SECONDS + 900))
  until grep -q -e "The installation completed successfully" -e "Failed In Installation" \
                -e "iPod is not found" "$log" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then break; fi
    sleep 0.5
  done
  cat "$log"
  local window
  if window=$(xdotool search --name "^$caption\$" 2>/dev/null | head -n 1) && [ -n "$window" ]; then
    # The button's middle: left 240 + 89/2, top 56 + 25/2 in the client area.
    xdotool mousemove --window "$window" 284 68 click 1
  fi
  # After a failure the reason's box is open over the window and takes the
  # click: a program still there after a while is ended.
  for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  rm -rf "$(dirname "$log")"
  return $status
}

echo
echo "== Installing onto $image =="
if [ -n "${DISPLAY:-}" ]; then
  echo "The installer window opens now; click Finish when it says the installation completed."
  "$installer"
else
  export installer caption
  # The toolkit wants a private runtime folder; a root shell often has none.
  runtime_dir=
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    runtime_dir=$(mktemp -d)
    export XDG_RUNTIME_DIR=$runtime_dir
  fi
  # xvfb-run is a plain sh script, which drops exported bash functions: the
  # function travels as text.
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c "$(declare -f run_and_click); run_and_click"
  [ -z "$runtime_dir" ] || rm -rf "$runtime_dir"
fi

echo
echo "== Partition table of $image (2048-byte sectors) =="
if [ "$(id -u)" -eq 0 ] && loop=$(losetup --find --show --read-only -b 2048 "$image" 2>/dev/null); then
  trap 'losetup -d "$loop"' EXIT
  sfdisk --dump "$loop"
  losetup -d "$loop"
  trap - EXIT
else
  fdisk -l -b 2048 "$image"
fi

echo
echo "== skarpel $image@2048 -l =="
build/bin/skarpel "$image@2048" -l
