#!/usr/bin/env bash
# `cmake --install` into a temporary prefix puts both programs, the desktop
# file, the icon, the polkit policy, both man pages and the FAT32 guide in
# place, says where the policy must be copied for polkitd, and the desktop
# file and the policy name the installed installer.
# Usage: install_files.sh BUILD_FOLDER
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-install-test.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

said=$(cmake --install "$build" --prefix "$prefix")
# polkitd reads no policy below another prefix: the install says what to copy where.
grep -qxF -- "--   install -m 0644 $prefix/share/polkit-1/actions/org.quorbel.installer.policy /usr/share/polkit-1/actions/" \
  <<<"$said" || fail "the install does not say where the polkit policy must go: $said"
for file in bin/skarpel bin/quorbel-installer share/doc/quorbel/fat32-conversion.md share/doc/quorbel/payloads.md \
            share/applications/quorbel-installer.desktop \
            share/icons/hicolor/128x128/apps/quorbel-installer.png \
            share/polkit-1/actions/org.quorbel.installer.policy \
            share/man/man1/skarpel.1 share/man/man1/quorbel-installer.1; do
  [ -s "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/bin/quorbel-installer" ] && [ -x "$prefix/bin/skarpel" ] || fail "the programs are not executable"
"$prefix/bin/skarpel" --version | grep -q '^skarpel .* (Quorbel)$' || fail "the installed skarpel gives no version"
# The installer carries its root image behind its end: installed byte for byte.
cmp -s "$build/bin/quorbel-installer" "$prefix/bin/quorbel-installer" || fail "the installed installer differs"
grep -qx "Exec=$prefix/bin/quorbel-installer %f" "$prefix/share/applications/quorbel-installer.desktop" ||
  fail "the desktop file does not start $prefix/bin/quorbel-installer"
grep -q ">$prefix/bin/quorbel-installer<" "$prefix/share/polkit-1/actions/org.quorbel.installer.policy" ||
  fail "the policy does not name $prefix/bin/quorbel-installer"
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
  "$prefix/share/polkit-1/actions/org.quorbel.installer.policy" || fail "the policy is not well-formed XML"
head -c 8 "$prefix/share/icons/hicolor/128x128/apps/quorbel-installer.png" | cmp -s - <(printf '\211PNG\r\n\032\n') ||
  fail "the icon is not a PNG"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/quorbel-installer.desktop" || fail "desktop-file-validate"
else
  echo "desktop-file-validate is not installed; the desktop file's syntax is not checked" >&2
fi
for page in skarpel quorbel-installer; do
  if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$prefix/share/man/man1/$page.1" 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
  fi
done
echo "installed into $prefix: every file in place"
