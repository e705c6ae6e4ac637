#!/usr/bin/env bash
# The whole install by the Windows installer under wine and Xvfb, against the
# Linux installer: both install onto copies of one simulated iPod (drive 0 of
# QUORBEL_DRIVES), xdotool clicks Finish, and the two disks must end
# byte-identical.  A screenshot of each window state (X window dumps, .xwd)
# is kept in WINDOWS_BUILD/screenshots; a run with no iPod shows the
# "iPod is not found" state.  Then both install one payload set (an ext2
# made by mke2fs -d, a loader of a test pattern) headless, onto two more
# copies, which must end byte-identical too.
# With --without-design-face (the prefix lacks the window's Japanese face),
# only the window's faces: the framework's test of their glyphs
# (window_faces_test.exe of the build with the test hooks) and the
# "iPod is not found" window, shot beside the others.
#   scripts/install-windows.sh [--without-design-face] LINUX_BUILD WINDOWS_BUILD
# Run it under xvfb-run (build-windows.sh does); WINEPREFIX must be set up.
set -euo pipefail
without_design_face=
if [ "${1:-}" = --without-design-face ]; then
  without_design_face=1
  shift
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-install-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT
shots="$windows_build/screenshots"
[ -n "$without_design_face" ] || rm -rf "$shots"
mkdir -p "$shots"
caption="Quorbel Installer for 5.5G"
# Wine's server and its desktop process keep the display they started with:
# one started before this X session (by the build, or by an earlier session)
# shows a slow machine no window here at all.  This session gets a server of
# its own, started on its own as build-windows.sh starts its first.
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 || true
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# The Linux installer keeps its backup of the iPod and its log here, not in
# the home of whoever runs the tests.
export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
unset SUDO_UID PKEXEC_UID

window_of_installer() { xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null | head -n 1; }

shoot() {  # NAME: the installer's window as it is now
  local window
  window=$(window_of_installer) || true
  if [ -z "$window" ] || ! xwd -silent -id "$window" -out "$shots/$1.xwd" 2>/dev/null; then
    rm -f "$shots/$1.xwd"
    echo "install-windows: no window to shoot for $1" >&2
  fi
}

# run_installer LABEL EXPECTED_TEXT COMMAND...: starts the installer, shoots
# its window while it waits and once it has said EXPECTED_TEXT on standard
# error, clicks the one visible button and waits for the program's end: it
# must have said the text and ended by that click, with status 0.
run_installer() {
  local label=$1 expected=$2
  shift 2
  local log="$work/$label.log" status=0
  "$@" >"$log" 2>&1 &
  local pid=$!
  local deadline=$((SECONDS + 600)) shot_waiting=
  until grep -q -e "The installation completed successfully" -e "Failed In Installation" \
                -e "iPod is not found" "$log" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then break; fi
    if [ -z "$shot_waiting" ] && [ -n "$(window_of_installer)" ]; then
      shoot "$label-1-installing"
      shot_waiting=yes
    fi
    sleep 0.3
  done
  # The text may come before the window is on the screen (a busy machine
  # maps it late): the window is waited for, then its last repaint.
  for _ in $(seq 120); do
    [ -n "$(window_of_installer)" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.5
  done
  sleep 1
  shoot "$label-2-end"
  local window
  window=$(window_of_installer) || true
  # The button's middle: left 240 + 89/2, top 56 + 25/2 in the client area.
  [ -z "$window" ] || xdotool mousemove --window "$window" 284 68 click 1
  # After a failure the reason's box is open over the window and takes the
  # click: a program still there after a while is ended.
  for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  if ! grep -q "$expected" "$log"; then
    echo "install-windows: $label did not say \"$expected\" (exit status $status):" >&2
    cat "$log" >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "install-windows: $label said \"$expected\" but did not end by its button (exit status $status):" >&2
    cat "$log" >&2
    return 1
  fi
  echo "install-windows: $label said \"$expected\" and ended when its button was clicked (exit status $status)"
}

windows_path() { echo "Z:${1//\//\\}"; }
head -c 1048576 /dev/zero >"$work/not-an-ipod.img"

if [ -n "$without_design_face" ]; then
  status=0
  wine "$windows_build/hooked/bin/window_faces_test.exe" >"$work/faces.log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    echo "install-windows: without the window's Japanese face, a face lacks glyphs of the window's texts:" >&2
    cat "$work/faces.log" >&2
    exit 1
  fi
  sed -n 's/^\[ FACE     \] /install-windows: without the window'"'"'s Japanese face, /p' "$work/faces.log"
  (cd "$work" && QUORBEL_DRIVES="$(windows_path "$work/not-an-ipod.img")@2048" \
     run_installer windows-without-design-face "iPod is not found" wine "$windows_build/bin/quorbel-installer.exe")
  exit 0
fi

"$linux_build/bin/make-ipod-image" simulated "$work/linux.img" 320 >/dev/null
cp --sparse=always "$work/linux.img" "$work/windows.img"
cp --sparse=always "$work/linux.img" "$work/linux-set.img"
cp --sparse=always "$work/linux.img" "$work/windows-set.img"
mkdir -p "$work/set" "$work/set-tree/etc"
echo pod >"$work/set-tree/etc/hostname"
mke2fs -q -F -t ext2 -b 2048 -L settest -d "$work/set-tree" "$work/set/rootfs.img" 3000
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 13 + 5) & 0xFF for i in range(30000)))' \
  >"$work/set/bootloader.bin"
(cd "$work/set" && sha256sum bootloader.bin rootfs.img >SHA256SUMS)

# The Linux build runs with the sanitizers: the memory the desktop's
# libraries keep to the end is theirs (the window tests' suppressions).
(cd "$work" && QUORBEL_DRIVES="$work/linux.img@2048" \
   LSAN_OPTIONS="suppressions=$source_dir/tests/window/lsan_toolkit.supp:print_suppressions=0" \
   run_installer linux "The installation completed successfully" "$linux_build/bin/quorbel-installer")
(cd "$work" && QUORBEL_DRIVES="$(windows_path "$work/windows.img")@2048" \
   run_installer windows "The installation completed successfully" wine "$windows_build/bin/quorbel-installer.exe")
(cd "$work" && QUORBEL_DRIVES="$(windows_path "$work/not-an-ipod.img")@2048" \
   run_installer windows-no-ipod "iPod is not found" wine "$windows_build/bin/quorbel-installer.exe")

if ! cmp "$work/linux.img" "$work/windows.img"; then
  echo "install-windows: the Windows installer's disk differs from the Linux installer's" >&2
  exit 1
fi
echo "install-windows: the Windows installer's disk is byte-identical to the Linux installer's;" \
     "screenshots in $shots"

# install_set LABEL COMMAND...: the headless install of the payload set; it
# must end with status 0 and say so.
install_set() {
  local label=$1 status=0
  shift
  "$@" >"$work/$label.log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ] || ! grep -q "The installation completed successfully" "$work/$label.log"; then
    echo "install-windows: $label did not install the payload set (exit status $status):" >&2
    cat "$work/$label.log" >&2
    return 1
  fi
  echo "install-windows: $label installed the payload set"
}
(cd "$work" && QUORBEL_DRIVES="$work/linux-set.img@2048" \
   LSAN_OPTIONS="suppressions=$source_dir/tests/window/lsan_toolkit.supp:print_suppressions=0" \
   install_set linux-set "$linux_build/bin/quorbel-installer" --payloads "$work/set" --cli --yes)
(cd "$work" && QUORBEL_DRIVES="$(windows_path "$work/windows-set.img")@2048" \
   install_set windows-set wine "$windows_build/bin/quorbel-installer.exe" --payloads "$(windows_path "$work/set")" \
   --cli --yes)
if ! cmp "$work/linux-set.img" "$work/windows-set.img"; then
  echo "install-windows: the Windows installer's disk with the payload set differs from the Linux installer's" >&2
  exit 1
fi
echo "install-windows: with the payload set too, the Windows installer's disk is byte-identical to the Linux one"
