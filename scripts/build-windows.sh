#!/usr/bin/env bash
# Builds skarpel.exe and quorbel-installer.exe (root image appended) for
# 64-bit Windows with mingw-w64 into build-windows/bin as users get them,
# without the test hooks, and beside them a build with the test hooks
# (build-windows/hooked: skarpel.exe and the Windows unit tests), and tests
# them under wine:
#   1. the Windows unit tests through ctest (wine runs each program);
#   2. the programs for users carry no test hook (scripts/check-release-symbols.sh);
#   3. scripts/compare-windows.sh: the same skarpel actions (fault plans
#      included) by the Linux and the hooked Windows build on copies of one
#      simulated iPod, byte for byte;
#   4. scripts/install-windows.sh, under Xvfb: the whole install by both
#      installers, disks byte for byte, screenshots in build-windows/screenshots;
#      then, with the window's Japanese face taken out of the prefix, its
#      faces' glyphs and a screenshot of the window drawn without it.
# Installs what it needs with apt-get first (as root).  The Linux side of the
# comparisons comes from QUORBEL_LINUX_BUILD (default build-asan), whose
# skarpel, installer and make-ipod-image are built here when missing.
# The programs for users are the release's (scripts/release.sh takes them
# from such a build): the same bytes from any folder, with the payloads
# the environment names as in debian/rules (QUORBEL_BOOTLOADER_BIN, ...).
#   scripts/build-windows.sh [--programs-only]   (only build the programs for users)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/stage.sh
programs_only=
case "${1:-}" in
  "") ;;
  --programs-only) programs_only=1 ;;
  *) echo "usage: scripts/build-windows.sh [--programs-only]" >&2; exit 2 ;;
esac
# Each given afresh, so that a build folder configured before follows the
# environment (an option left out is the stand-in or the default).
payload_options=(-DQUORBEL_BOOTLOADER_BIN="${QUORBEL_BOOTLOADER_BIN:-}" -DQUORBEL_LOADER_DIR="${QUORBEL_LOADER_DIR:-}"
                 -DQUORBEL_ROOT_IMAGE="${QUORBEL_ROOT_IMAGE:-}" -DQUORBEL_SECOND_IMAGE="${QUORBEL_SECOND_IMAGE:-}"
                 -DQUORBEL_SECOND_IMAGE_SIZE="${QUORBEL_SECOND_IMAGE_SIZE:-0}" -DQUORBEL_USE_JAPANESE="${QUORBEL_USE_JAPANESE:-0}")

scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 libgtest-dev cmake python3 \
                        xvfb xauth xdotool x11-apps

build=${QUORBEL_WINDOWS_BUILD_DIR:-build-windows}
hooked=$build/hooked
linux_build=${QUORBEL_LINUX_BUILD:-build-asan}
mkdir -p "$build"

# A wine prefix of our own, made once.  Wine's background server would
# inherit the pipes of whatever starts it first (the build runs the payload
# tools through wine, ctest runs the tests) and hold it up: it is started
# first, on its own, and ended however this script ends.
export WINEPREFIX="$root/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  run_stage "build-windows: making the wine prefix $WINEPREFIX" wineboot -i
fi
stop_wine() { wineserver -k </dev/null >/dev/null 2>&1 || true; }
trap stop_wine EXIT
wineserver -p </dev/null >/dev/null 2>&1 || true  # one may run already (wineboot's)
wine cmd /c exit </dev/null >/dev/null 2>&1

# The window is designed with a Japanese face (MS PGothic, named in Shift-JIS)
# that wine lacks.  The prefix gets the IPA P Gothic font Debian ships,
# registered under that face name, so that the screenshots show the window
# as designed; the window's own stand-in faces are tried once with it taken
# out again (scripts/install-windows.sh --without-design-face).
# regedit reads a file of version 5 as UTF-16 with a byte order mark; a
# value of "-" takes the value out.
design_font_registry() {  # FONT_VALUE REPLACEMENT_VALUE
  local reg="$WINEPREFIX/quorbel-fonts.reg"
  printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\Fonts]' \
    "\"IPAPGothic (TrueType)\"=$1" '' \
    '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' \
    "\"ＭＳ Ｐゴシック\"=$2" '' |
    iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$reg"
  wine regedit /S "$(winepath -w "$reg")"
}
register_design_font() {
  local font=/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf
  [ -f "$font" ] || { echo "no $font (fonts-ipafont-gothic)" >&2; return 1; }
  cp "$font" "$WINEPREFIX/drive_c/windows/Fonts/ipagp.ttf"
  design_font_registry '"ipagp.ttf"' '"IPAPGothic"'
}
unregister_design_font() {
  design_font_registry - -
  rm -f "$WINEPREFIX/drive_c/windows/Fonts/ipagp.ttf"
}
run_stage "build-windows: configuring $build (mingw-w64, as users get it)" \
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DQUORBEL_TEST_HOOKS=OFF -DQUORBEL_BUILD_INSTALLER=ON -DQUORBEL_BUILD_TESTS=OFF \
        -DQUORBEL_REPRODUCIBLE=ON "${payload_options[@]}"
run_stage "build-windows: building $build" cmake --build "$build" -j"$(nproc)"
[ -z "$programs_only" ] || exit 0

run_stage "build-windows: registering the window's Japanese face in the wine prefix" register_design_font
run_stage "build-windows: configuring $hooked (mingw-w64, with the test hooks)" \
  cmake -S . -B "$hooked" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DQUORBEL_TEST_HOOKS=ON -DQUORBEL_BUILD_INSTALLER=OFF
run_stage "build-windows: building $hooked" cmake --build "$hooked" -j"$(nproc)"
linux_targets=()
for target in skarpel quorbel-installer make-ipod-image; do
  [ -x "$linux_build/bin/$target" ] || linux_targets+=("$target")
done
if [ ${#linux_targets[@]} -gt 0 ]; then
  [ -f "$linux_build/CMakeCache.txt" ] ||
    cmake -S . -B "$linux_build" -DQUORBEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  run_stage "build-windows: building ${linux_targets[*]} in $linux_build" \
    cmake --build "$linux_build" -j"$(nproc)" --target "${linux_targets[@]}"
fi

(cd "$hooked" && ctest -j"$(nproc)" --output-on-failure --timeout 600)
scripts/check-release-symbols.sh x86_64-w64-mingw32-nm "$build/bin/skarpel.exe" "$build/bin/quorbel-installer.exe"
scripts/compare-windows.sh "$linux_build" "$hooked"
xvfb-run -a -s "-screen 0 1024x768x24" scripts/install-windows.sh "$linux_build" "$build"
run_stage "build-windows: taking the window's Japanese face out of the wine prefix" unregister_design_font
trap 'register_design_font >/dev/null 2>&1 || true; stop_wine' EXIT
xvfb-run -a -s "-screen 0 1024x768x24" scripts/install-windows.sh --without-design-face "$linux_build" "$build"
run_stage "build-windows: registering the window's Japanese face in the wine prefix again" register_design_font
trap stop_wine EXIT
