#!/usr/bin/env bash
# Shows that programs built for users carry none of the test hooks: no
# symbol of theirs contains a name of tests/platform/test_hook_symbols.txt.
#   scripts/check-release-symbols.sh NM PROGRAM...
# NM is the symbol lister for the programs' system (nm, x86_64-w64-mingw32-nm).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 NM PROGRAM..." >&2; exit 2; }
nm_tool=$1; shift
table="$(dirname "$0")/../tests/platform/test_hook_symbols.txt"
names=$(grep -v '^#' "$table" | grep -v '^$')
status=0
for program in "$@"; do
  symbols=$("$nm_tool" -C "$program")
  [ -n "$symbols" ] || { echo "$program: no symbols to look at (stripped?)" >&2; status=1; continue; }
  while IFS= read -r name; do
    if found=$(grep -F -- "$name" <<<"$symbols"); then
      echo "$program carries a test hook ($name):" >&2
      head -n 3 <<<"$found" >&2
      status=1
    fi
  done <<<"$names"
done
exit $status
