#!/usr/bin/env bash
# Peak resident memory of every skarpel action, on a simulated 5.5G iPod image.
#
#   bench/skarpel_memory.sh BUILD_DIR
#
# BUILD_DIR must hold a build without sanitizers (they inflate memory use),
# with the targets skarpel and make-ipod-image built, for example:
#   cmake -S . -B build-bench -DQUORBEL_BUILD_INSTALLER=OFF
#   cmake --build build-bench --target skarpel make-ipod-image
# Prints one line per action with its peak resident size and fails when any
# action reaches 16 MiB (the 8 MiB transfer buffer plus a little).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
skarpel=$build/bin/skarpel
limit_kib=16384
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/make-ipod-image" simulated "$work/ipod.img" 240 >/dev/null
export QUORBEL_DRIVES=$work/ipod.img@2048
head -c 70000 /dev/urandom >"$work/loader.bin"

worst=0
failed=0
# Runs one action and reports the peak resident size /usr/bin/time measured.
measure() {
  local label=$1 input=$2
  shift 2
  local kib
  kib=$(printf '%s' "$input" | /usr/bin/time -f '%M' "$skarpel" "$@" 2>&1 >/dev/null | tail -n 1)
  printf '%-28s %6d KiB\n' "$label" "$kib"
  if (( kib > worst )); then worst=$kib; fi
  if (( kib >= limit_kib )); then failed=1; fi
}

cd "$work"
measure "--scan" "" --scan
measure "-l (scan for the drive)" "" -l
measure "0 -l" "" 0 -l
measure "0 (answer n)" $'n\n\n' 0
measure "0 --install (moves images)" "" 0 --install
measure "0 -ab loader.bin" "" 0 -ab loader.bin
measure "0 -d" "" 0 -d
measure "0 -rf fw.ipod" "" 0 -rf fw.ipod
measure "0 -wf fw.ipod" "" 0 -wf fw.ipod
measure "0 -r part.bin" "" 0 -r part.bin
measure "0 -w part.bin" "" 0 -w part.bin

printf 'peak: %d KiB (limit %d KiB)\n' "$worst" "$limit_kib"
exit $failed
