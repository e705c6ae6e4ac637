#!/usr/bin/env bash
# What a user does with the release's packages, on this machine (as root):
# `apt-get install ./DIST/*.deb` (it pulls in what they need), then, from
# /usr/bin, the installer installs onto a simulated iPod (--cli --yes),
# skarpel lists the boot loader it put there, `man -w` finds both pages, the
# desktop entry passes desktop-file-validate and `pkaction --action-id`
# finds the policy; then `apt-get purge` of both packages (and of whatever
# the install pulled in) must leave none of their files and the machine's
# packages as they were.  The purge is done on every way out.
#   scripts/check-packages.sh DIST
# The simulated iPod comes from QUORBEL_LINUX_BUILD's make-ipod-image (default
# build-asan), built when missing.  Refuses to run where either package is
# installed already: the purge would take the machine's own install.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -eq 1 ] || { echo "usage: scripts/check-packages.sh DIST" >&2; exit 2; }
dist=$(cd "$1" && pwd)
packages=(skarpel quorbel-installer)
if [ "$(id -u)" -ne 0 ]; then
  echo "check-packages: installing packages needs root; the install-and-purge check is skipped" >&2
  exit 0
fi
fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }
debs=()
for package in "${packages[@]}"; do
  deb=$(find "$dist" -maxdepth 1 -name "${package}_*_amd64.deb" | head -n 1)
  [ -n "$deb" ] || fail "no ${package}_*_amd64.deb in $dist"
  debs+=("$deb")
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv "not-installed"; then
    fail "$package is installed on this machine already; the check would remove it"
  fi
done
# Files that exist before the install, of the ones the packages hold.
files_before=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done |
  awk '{ sub(/^\.\//, "/", $6); print $6 }' | sed 's,/$,,' | grep -v '^$' | sort -u |
  while read -r path; do [ ! -e "$path" ] || echo "$path"; done)
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 != "un" { print $2 }' | sort; }
packages_before=$(installed_packages)

work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-check-packages.XXXXXX")
export DEBIAN_FRONTEND=noninteractive
started=()
purge_all() {
  local pulled_in
  pulled_in=$(comm -13 <(echo "$packages_before") <(installed_packages) | grep -vxF -e skarpel -e quorbel-installer || true)
  if dpkg-query -W -f='${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | grep -qv '^un'; then
    apt-get purge -y -qq "${packages[@]}" $pulled_in </dev/null >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; return 1; }
  fi
}
cleanup() {
  local status=$?
  purge_all || status=1
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export QUORBEL_BUILD_DIR=$root/${QUORBEL_LINUX_BUILD:-build-asan}
# The simulated iPods, made before anything is installed: one for the
# carried payloads, two for a payload set.
for image in ipod ipod-set-cli ipod-set-window; do
  scripts/make-simulated-ipod.sh "$work/$image.img" >/dev/null
done

apt-get install -y -qq "${debs[@]}" </dev/null >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install"; }
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" | grep -q "install ok installed" || fail "$package is not installed"
done
[ "$(command -v skarpel)" = /usr/bin/skarpel ] && [ "$(command -v quorbel-installer)" = /usr/bin/quorbel-installer ] ||
  fail "the programs are not in /usr/bin"

# The installer from /usr/bin, as root, onto the simulated iPod; its backup
# and log go into the work folder.
(cd "$work" && env -u SUDO_UID -u PKEXEC_UID XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" TMPDIR="$work" \
   QUORBEL_DRIVES="$work/ipod.img@2048" /usr/bin/quorbel-installer --cli --yes </dev/null >"$work/installer.log" 2>&1) ||
  { cat "$work/installer.log" >&2; fail "quorbel-installer --cli --yes did not install"; }
/usr/bin/skarpel "$work/ipod.img@2048" -l >"$work/list.log" 2>&1 || { cat "$work/list.log" >&2; fail "skarpel -l"; }
grep -q "Third-party bootloader - " "$work/list.log" || { cat "$work/list.log" >&2; fail "skarpel -l lists no boot loader"; }
# A payload set the way a user makes one (a root image from a folder with
# mke2fs -d, a boot loader of their own, SHA256SUMS), installed by the
# packaged programs onto two more simulated iPods: headless, then in the
# window (under Xvfb); --check must then know the set on each.
mkdir -p "$work/set-root/etc" "$work/set"
echo quorbel-package-check >"$work/set-root/etc/hostname"
mke2fs -q -t ext2 -b 2048 -L packcheck -d "$work/set-root" "$work/set/rootfs.img" 4000 ||
  fail "mke2fs -d could not make the set's root image"
head -c 40000 /dev/urandom >"$work/set/bootloader.bin"
(cd "$work/set" && sha256sum bootloader.bin rootfs.img >SHA256SUMS)
/usr/bin/quorbel-installer --check-payloads "$work/set" >"$work/set-check.log" 2>&1 ||
  { cat "$work/set-check.log" >&2; fail "quorbel-installer --check-payloads refuses a good set"; }
run_installer_with_set() {  # IMAGE MODE...: the packaged installer with the set onto IMAGE
  local image=$1; shift
  (cd "$work" && env -u SUDO_UID -u PKEXEC_UID XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" TMPDIR="$work" \
     QUORBEL_DRIVES="$image@2048" "$@")
}
run_installer_with_set "$work/ipod-set-cli.img" /usr/bin/quorbel-installer --payloads "$work/set" --cli --yes \
  </dev/null >"$work/set-cli.log" 2>&1 || { cat "$work/set-cli.log" >&2; fail "the packaged installer did not install the set headless"; }
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/runtime}
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
# The window says its last word on standard output too; once it has, the
# program is ended (its disk is judged by --check below, not by a click).
run_installer_with_set "$work/ipod-set-window.img" xvfb-run -a -s "-screen 0 1024x768x24" \
  /usr/bin/quorbel-installer --payloads "$work/set" </dev/null >"$work/set-window.log" 2>&1 &
window_run=$!
started+=("$window_run")
for _ in $(seq 600); do
  grep -q -e "The installation completed successfully" -e "Failed In Installation" -e "iPod is not found" \
    "$work/set-window.log" 2>/dev/null && break
  kill -0 "$window_run" 2>/dev/null || break
  sleep 0.5
done
pkill -TERM -f "^/usr/bin/quorbel-installer --payloads $work/set\$" 2>/dev/null || true
wait "$window_run" 2>/dev/null || true
grep -q "The installation completed successfully" "$work/set-window.log" ||
  { cat "$work/set-window.log" >&2; fail "the packaged installer did not install the set in the window"; }
for image in ipod-set-cli ipod-set-window; do
  run_installer_with_set "$work/$image.img" /usr/bin/quorbel-installer --check --payloads "$work/set" \
    </dev/null >"$work/$image-check.log" 2>&1 || { cat "$work/$image-check.log" >&2; fail "--check on $image.img"; }
  grep -q "installed with the payload set .* and intact" "$work/$image-check.log" ||
    { cat "$work/$image-check.log" >&2; fail "--check does not find the set on $image.img"; }
done
/usr/bin/skarpel --version | head -n 1 | grep -qx "skarpel .* (Quorbel)" || fail "skarpel --version"
man -w skarpel quorbel-installer >/dev/null || fail "man -w does not find both pages"
desktop-file-validate /usr/share/applications/quorbel-installer.desktop || fail "desktop-file-validate"
grep -qx "Exec=/usr/bin/quorbel-installer %f" /usr/share/applications/quorbel-installer.desktop ||
  fail "the desktop entry does not start /usr/bin/quorbel-installer"

# pkaction asks polkitd over the system bus: both are started here when
# none runs, and stopped again on every way out.
process_running() {
  local comm
  for comm in /proc/[0-9]*/comm; do [ "$(cat "$comm" 2>/dev/null)" = "$1" ] && return 0; done
  return 1
}
if ! process_running dbus-daemon; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid /run/dbus/system_bus_socket  # left by a bus that is gone
  dbus-daemon --system --fork --print-pid >"$work/dbus.pid" 2>/dev/null || fail "the system bus cannot be started"
  started+=("$(cat "$work/dbus.pid")")
fi
if ! process_running polkitd; then
  /usr/lib/polkit-1/polkitd --no-debug </dev/null >/dev/null 2>&1 &
  started+=($!)
fi
# polkitd reads a new policy file a moment after it appears.
found=
for _ in $(seq 50); do
  if pkaction --action-id org.quorbel.installer.run-as-root >/dev/null 2>&1; then found=1; break; fi
  sleep 0.2
done
[ -n "$found" ] || fail "pkaction --action-id org.quorbel.installer.run-as-root does not find the policy"

# Both packages' files, then the purge.
files=$(dpkg-query -L "${packages[@]}" | grep -vx -e '/\.' -e '/' | sort -u)
purge_all || fail "apt-get purge"
left=$(while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  grep -qxF "$path" <<<"$files_before" || echo "$path"
done <<<"$files")
[ -z "$left" ] || fail "the purge left these files: $left"
[ "$(installed_packages)" = "$packages_before" ] ||
  fail "the machine's packages differ after the purge: $(diff <(echo "$packages_before") <(installed_packages) | grep '^[<>]' | tr '\n' ' ')"
echo "check-packages: installed, worked from /usr/bin and purged without a trace: ${debs[*]##*/}"
