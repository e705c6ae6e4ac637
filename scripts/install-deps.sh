#!/usr/bin/env bash
# Installs what building and testing Quorbel needs on Debian 12 (run as root),
# or, given package names, those packages.  Quick when everything is already there.
# Says one line; apt's own output is shown only when it fails.
set -euo pipefail
source "$(dirname "$0")/stage.sh"

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libssl-dev
  qt6-base-dev
  e2fsprogs dosfstools mtools fdisk parted util-linux
  udev
  dbus-daemon polkitd udisks2 desktop-file-utils
  xvfb xauth xdotool fonts-ipafont-gothic
  clang libclang-rt-14-dev lld
  debhelper dpkg-dev lintian man-db python3
)
[ $# -eq 0 ] || packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: these packages are missing and need root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  install_missing() {
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"
  }
  run_stage "install-deps: installing ${#missing[@]} package(s): ${missing[*]}" install_missing
fi
