#!/usr/bin/env bash
# Part of the test command: runs every fuzz target briefly (5 seconds each, or
# $QUORBEL_FUZZ_SMOKE_SECONDS) when clang is there.  The corpora themselves are
# replayed by ctest in the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null; then
  echo "fuzz smoke run skipped: clang is not installed"
  exit 0
fi
echo "Fuzz smoke run (libFuzzer, ASan + UBSan):"
scripts/fuzz.sh all "${QUORBEL_FUZZ_SMOKE_SECONDS:-5}"
