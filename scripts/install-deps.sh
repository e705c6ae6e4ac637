#!/usr/bin/env bash
# Installs what building and testing Quorbel needs on Debian 12 (run as root),
# or, given package names, those packages.  Quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev
  qt6-base-dev
  e2fsprogs dosfstools mtools fdisk parted util-linux
  udev
  xvfb xauth xdotool fonts-ipafont-gothic
  clang libclang-rt-14-dev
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
