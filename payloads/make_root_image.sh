#!/bin/sh
# Builds the root file-system image from the root tree kept in payloads/rootfs:
# ext2, 2048-byte blocks, exactly <size> bytes.  The same tree gives the same
# bytes on every build and every machine: fixed UUID and directory hash seed,
# one fixed time for every stamp, owner root for every file, normalised modes,
# and none of the machine's mke2fs configuration.
#
# Usage: make_root_image.sh <root tree> <mke2fs.conf> <work folder> <output image> <size>
set -eu
tree=$1 config=$2 work=$3 out=$4 size=$5

epoch=946684800  # 2000-01-01 00:00:00 UTC: mke2fs takes a fake time of 0 as none
uuid=51c0b3e1-7a2d-4c6f-9e38-2f4d6a8b0c15
hash_seed=9d2e4f60-1b3a-4c5d-8e7f-a0b1c2d3e4f5

if [ $((size % 2048)) -ne 0 ]; then
  echo "make_root_image: $size is not a whole number of 2048-byte blocks" >&2
  exit 1
fi

# A copy of the tree without the placeholders that keep empty folders in git,
# with modes and times that do not depend on the checkout.
rm -rf "$work"
mkdir -p "$work"
cp -R "$tree"/. "$work"/
find "$work" -name .keep -type f -exec rm -f {} +
find "$work" -type d -exec chmod 0755 {} +
find "$work" -type f -exec chmod 0644 {} +
chmod 1777 "$work/tmp"
find "$work" -exec touch -h -d "@$epoch" {} +

export E2FSPROGS_FAKE_TIME=$epoch SOURCE_DATE_EPOCH=$epoch MKE2FS_CONFIG=$config
rm -f "$out.tmp"
# mke2fs warns that 128-byte inodes stop at 2038 even with -q; that is known
# and chosen, so only that line is dropped from what it says.
if ! mke2fs -q -F -t ext2 -b 2048 -I 128 -O none,filetype,sparse_super -m 5 \
     -U "$uuid" -E "hash_seed=$hash_seed,root_owner=0:0" -L quorbel-root \
     -d "$work" "$out.tmp" $((size / 2048)) >"$work.log" 2>&1; then
  cat "$work.log" >&2
  exit 1
fi
grep -v -e '^Creating regular file' -e '128-byte inodes cannot handle dates' "$work.log" >&2 || true
rm -f "$work.log"

# mke2fs copies each file's owner and its change time, which no one can set;
# give every copied inode the fixed owner and time.
commands="$work.debugfs"
(cd "$work" && find . -mindepth 1 | LC_ALL=C sort) | while read -r path; do
  path=${path#.}
  for field in atime mtime ctime; do echo "sif \"$path\" $field @$epoch"; done
  echo "sif \"$path\" uid 0"
  echo "sif \"$path\" gid 0"
done > "$commands"
debugfs -w -f "$commands" "$out.tmp" >/dev/null 2>&1
rm -f "$commands"

if ! e2fsck -fn "$out.tmp" >"$work.log" 2>&1; then
  cat "$work.log" >&2
  exit 1
fi
rm -f "$work.log"
actual=$(stat -c %s "$out.tmp")
if [ "$actual" -ne "$size" ]; then
  echo "make_root_image: the image is $actual bytes, not $size" >&2
  exit 1
fi
mv "$out.tmp" "$out"
