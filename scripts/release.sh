#!/usr/bin/env bash
# Builds a release into dist/:
#   skarpel_<version>_amd64.deb, quorbel-installer_<version>_amd64.deb
#                          dpkg-buildpackage -us -uc -b from debian/, lintian-clean
#   quorbel-<version>-windows-x86_64.zip
#                          quorbel-installer.exe and skarpel.exe as users get them
#                          (scripts/build-windows.sh --programs-only), README.txt, LICENSE.txt
#   SHA256SUMS             what `sha256sum -c SHA256SUMS` reads
#
#   scripts/release.sh                          build dist/
#   scripts/release.sh --windows-from BUILD     take the Windows programs from BUILD, a build of
#                                               scripts/build-windows.sh that its tests under wine
#                                               have run on, instead of building them again
#   scripts/release.sh --check-reproducible     release the commit twice, from two clean clones in
#                                               different folders at different times, and compare
#
# The payloads come from the environment, with the names of the CMake options
# (docs/building.md): QUORBEL_BOOTLOADER_BIN=<file> QUORBEL_LOADER_DIR=<folder>
# QUORBEL_ROOT_IMAGE=<file> (and QUORBEL_SECOND_IMAGE, QUORBEL_SECOND_IMAGE_SIZE,
# QUORBEL_USE_JAPANESE).  Without both real boot loaders the version carries
# "~standin".  The release is built from the files git tracks, as they are in
# the working tree (a clean tree: the commit), in build-release/; every time
# stamp is the last commit's (SOURCE_DATE_EPOCH).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/stage.sh

usage() {
  echo "usage: scripts/release.sh [--windows-from BUILD | --check-reproducible]" >&2
  exit 2
}
windows_from=
check=
case "${1:-}" in
  "") ;;
  --windows-from) [ $# -eq 2 ] || usage; windows_from=$(cd "$2" && pwd) ;;
  --check-reproducible) [ $# -eq 1 ] || usage; check=1 ;;
  *) usage ;;
esac

# Two releases of one commit from two clones must give the same bytes.
if [ -n "$check" ]; then
  commit=$(git rev-parse HEAD)
  [ -z "$(git status --porcelain --untracked-files=no)" ] ||
    echo "release: the working tree has changes that are not committed; the check releases the commit $commit" >&2
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-reproducible.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  first=$work/first/quorbel
  second=$work/second/a-longer-folder-name/q
  for clone in "$first" "$second"; do
    mkdir -p "$(dirname "$clone")"
    git clone -q --no-checkout "$root" "$clone"
    git -C "$clone" checkout -q "$commit"
  done
  # The second is a checkout made long ago, and runs later, in another time
  # zone, with another umask and locale.
  find "$second" -path "$second/.git" -prune -o -exec touch -h -d 2001-02-03T04:05:06Z {} +
  echo "release: first build, in $first"
  (cd "$first" && umask 0022 && TZ=UTC LC_ALL=C.UTF-8 scripts/release.sh)
  echo "release: second build, in $second"
  (cd "$second" && umask 0002 && TZ=Pacific/Auckland LC_ALL=C scripts/release.sh)
  names_first=$(cd "$first/dist" && ls -A)
  names_second=$(cd "$second/dist" && ls -A)
  if [ "$names_first" != "$names_second" ]; then
    echo "release: NOT reproducible: the two builds made different files:" >&2
    diff <(echo "$names_first") <(echo "$names_second") >&2 || true
    exit 1
  fi
  for name in $names_first; do
    if ! cmp -s "$first/dist/$name" "$second/dist/$name"; then
      echo "release: NOT reproducible: dist/$name differs between the two builds" >&2
      exit 1
    fi
  done
  echo "release: reproducible: both builds of $commit made the same bytes:"
  (cd "$first/dist" && sha256sum -- *)
  echo "release: SHA-256 sums of the second build:"
  (cd "$second/dist" && sha256sum -- *)
  exit 0
fi

scripts/install-deps.sh
version=$(sed -n 's/^project(quorbel VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no project(quorbel VERSION ...) in CMakeLists.txt" >&2; exit 1; }
# The changelogs say the same as the version's one source.
changelog_version=$(dpkg-parsechangelog -S Version)
[ "$changelog_version" = "$version" ] ||
  { echo "release: debian/changelog is at $changelog_version, CMakeLists.txt at $version" >&2; exit 1; }
grep -q "^## $version " CHANGELOG.md || { echo "release: CHANGELOG.md has no entry for $version" >&2; exit 1; }
entry_words() {  # the first entry's text, one word a line, without the list marks
  tr -s ' \n' '\n\n' | grep -v -e '^[-*.]$' -e '^$'
}
if ! diff <(dpkg-parsechangelog -S Changes | sed '1,/^quorbel (/d' | entry_words) \
          <(sed -n "/^## $version /,/^## /{/^## /d;p}" CHANGELOG.md | entry_words) >/dev/null; then
  echo "release: CHANGELOG.md's entry for $version does not say what debian/changelog's says" >&2
  exit 1
fi
if [ -n "${QUORBEL_BOOTLOADER_BIN:-}" ] && [ -n "${QUORBEL_LOADER_DIR:-}" ]; then
  release_version=$version
  payloads_note="Built with the real boot loaders for the iPod."
else
  release_version=$version~standin
  payloads_note="stand-in payloads: installs only onto disk images and loop devices"
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "release: the working tree has changes that are not committed; they are in this release" >&2

if [ -n "$windows_from" ]; then
  # Only a build for users made as build-windows.sh makes it, with these payloads.
  cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$windows_from/CMakeCache.txt"; }
  for setting in CMAKE_BUILD_TYPE=Release QUORBEL_TEST_HOOKS=OFF QUORBEL_REPRODUCIBLE=ON \
                 "QUORBEL_BOOTLOADER_BIN=${QUORBEL_BOOTLOADER_BIN:-}" "QUORBEL_LOADER_DIR=${QUORBEL_LOADER_DIR:-}" \
                 "QUORBEL_ROOT_IMAGE=${QUORBEL_ROOT_IMAGE:-}"; do
    if [ "$(cache_value "${setting%%=*}")" != "${setting#*=}" ]; then
      echo "release: $windows_from is not a Windows build for users of this release (${setting%%=*} is not '${setting#*=}')" >&2
      exit 1
    fi
  done
fi

# The tracked files, in a folder of the release's own.
build=build-release
source_tree=$build/quorbel-$version
rm -rf "$build" dist
mkdir -p "$source_tree" dist
git ls-files -z | while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$source_tree"
# Files keep their time into the packages when it is older than the commit's
# (dpkg only brings newer ones down to it): a checkout's times must not count.
find "$source_tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

build_packages() (
  cd "$source_tree" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b
)
run_stage "release: building the Debian packages $release_version (dpkg-buildpackage)" build_packages
for package in skarpel quorbel-installer; do
  cp "$build/${package}_${release_version}_amd64.deb" dist/
done
lintian_packages() {
  lintian --fail-on error,warning --display-info dist/*.deb
}
run_stage "release: lintian on the two packages" lintian_packages

if [ -z "$windows_from" ]; then
  run_stage "release: building the Windows programs" \
    env QUORBEL_WINDOWS_BUILD_DIR=build-windows "$source_tree/scripts/build-windows.sh" --programs-only
  windows_from=$root/$source_tree/build-windows
fi

zip_name=quorbel-$release_version-windows-x86_64.zip
make_zip() {
  python3 - "$windows_from/bin" "$root/dist/$zip_name" "$release_version" "$payloads_note" <<'PYTHON'
import os, sys, time, zipfile
programs, out, version, note = sys.argv[1:5]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]  # a zip's times start in 1980
def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
readme = open("release/windows-README.txt", encoding="utf-8").read()
readme = readme.replace("@VERSION@", version).replace("@PAYLOADS@", note[0].upper() + note[1:] + ("" if note.endswith(".") else "."))
files = {
    "LICENSE.txt": crlf(open("LICENSE", encoding="utf-8").read()),
    "README.txt": crlf(readme),
    "quorbel-installer.exe": open(os.path.join(programs, "quorbel-installer.exe"), "rb").read(),
    "skarpel.exe": open(os.path.join(programs, "skarpel.exe"), "rb").read(),
}
with zipfile.ZipFile(out, "w") as archive:
    for name in sorted(files):
        info = zipfile.ZipInfo(name, date_time=stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 0  # made on "MS-DOS": no Unix modes or owners
        info.external_attr = 0x20  # the archive attribute alone
        archive.writestr(info, files[name], compresslevel=9)
PYTHON
}
run_stage "release: packing $zip_name" make_zip
(cd dist && LC_ALL=C sha256sum -- *.deb "$zip_name" >SHA256SUMS)
echo "release: dist/ holds:"
(cd dist && LC_ALL=C ls -l --time-style=+ -- * | awk '{print "  " $NF " (" $5 " bytes)"}')
