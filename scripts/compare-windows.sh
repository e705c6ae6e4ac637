#!/usr/bin/env bash
# Runs the same skarpel actions with the Linux build and with the Windows
# build (under wine) on two copies of one simulated iPod, and fails unless
# every step leaves byte-identical disks and output files, the same exit
# status and the same listing and messages (Windows line ends normalised).
#   scripts/compare-windows.sh LINUX_BUILD WINDOWS_BUILD
# LINUX_BUILD must hold bin/skarpel and bin/make-ipod-image, both built with
# the test hooks (the fault plan); so must WINDOWS_BUILD's bin/skarpel.exe.
# WINEPREFIX must be set up, its server running.
set -euo pipefail
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/linux" "$work/windows"

"$linux_build/bin/make-ipod-image" simulated "$work/linux/ipod.img" 232 >/dev/null
# A boot loader as a raw file and as a .ipod file for the Video model
# (model number 5): big-endian checksum of the model number plus the byte
# sum, then the model code.
python3 - "$work/linux" <<'PY'
import struct, sys
folder = sys.argv[1]
body = bytes((i * 7 + 3) & 0xFF for i in range(40000))
open(folder + "/loader.bin", "wb").write(body)
checksum = (5 + sum(body)) & 0xFFFFFFFF
open(folder + "/loader.ipod", "wb").write(struct.pack(">I", checksum) + b"ipvd" + body)
PY
cp --sparse=always "$work/linux/"* "$work/windows/"

failures=0
step=0
# run_both DESCRIPTION [VAR=VALUE ...] -- ARGUMENTS...: the action on both
# copies, from inside each copy's folder, so that every name is the same.
# The disk is named by its file, which both systems call by that name (a
# drive number each calls by its own system's name).
run_both() {
  local description=$1
  shift
  local settings=()
  while [ "$1" != "--" ]; do settings+=("$1"); shift; done
  shift
  step=$((step + 1))
  local status_linux=0 status_windows=0
  # The group's redirection keeps the shell's own note on a killed program
  # ("... Killed ...") out of the report.
  { (cd "$work/linux" && exec env QUORBEL_DRIVES=ipod.img@2048 "${settings[@]}" \
     "$linux_build/bin/skarpel" ipod.img@2048 "$@" >stdout 2>stderr </dev/null); } 2>/dev/null || status_linux=$?
  (cd "$work/windows" && exec env QUORBEL_DRIVES=ipod.img@2048 "${settings[@]}" \
     wine "$windows_build/bin/skarpel.exe" ipod.img@2048 "$@" >stdout.crlf 2>stderr.crlf </dev/null) || status_windows=$?
  tr -d '\r' <"$work/windows/stdout.crlf" >"$work/windows/stdout"
  tr -d '\r' <"$work/windows/stderr.crlf" >"$work/windows/stderr"
  rm -f "$work/windows/"*.crlf
  local problems=()
  [ "$status_linux" = "$status_windows" ] || problems+=("exit status $status_linux on Linux, $status_windows on Windows")
  local file
  for file in stdout stderr; do
    diff -u "$work/linux/$file" "$work/windows/$file" >"$work/diff" || problems+=("$file differs: $(cat "$work/diff")")
  done
  for file in "$work/linux/"*; do
    file=$(basename "$file")
    case $file in stdout|stderr) continue ;; esac
    cmp -s "$work/linux/$file" "$work/windows/$file" || problems+=("$file differs")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "compare-windows: step $step, $description: the same (exit status $status_linux)"
  else
    failures=$((failures + 1))
    echo "compare-windows: step $step, $description: DIFFERENT" >&2
    printf '  %s\n' "${problems[@]}" >&2
  fi
}

run_both "list (-l)" -- -l
run_both "add a raw boot loader (-ab)" -- -ab loader.bin
run_both "list with the boot loader" -- -l
run_both "delete the boot loader (-d)" -- -d
run_both "add a .ipod boot loader (-a)" -- -a loader.ipod
run_both "read the firmware (-rf)" -- -rf firmware.ipod
run_both "write the firmware back (-wf)" -- -wf firmware.ipod
tail -c +9 "$work/linux/firmware.ipod" >"$work/linux/firmware.bin"
cp "$work/linux/firmware.bin" "$work/windows/firmware.bin"
run_both "write the raw firmware (-wfb)" -- -wfb firmware.bin
run_both "read the firmware partition (-r)" -- -r partition.bin
run_both "write the firmware partition back (-w)" -- -w partition.bin
rm -f "$work/linux/partition.bin" "$work/windows/partition.bin"
run_both "delete from a firmware without a boot loader (-d, refused)" -- -d
run_both "a write that fails while adding" QUORBEL_FAULT_PLAN=write:2 -- -ab loader.bin
run_both "the repairing rerun" -- -ab loader.bin
run_both "a run that ends dead at its first write" QUORBEL_FAULT_PLAN=write:1:kill -- -d
run_both "the repairing rerun" -- -d
run_both "list at the end" -- -l

if [ "$failures" -ne 0 ]; then
  echo "compare-windows: $failures of $step steps differ between the Linux and the Windows skarpel" >&2
  exit 1
fi
echo "compare-windows: all $step steps gave byte-identical disks and the same output on both systems"
