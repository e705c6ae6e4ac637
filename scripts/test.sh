#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UBSan, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QUORBEL_TEST_BUILD_DIR:-build-asan}
cmake -S . -B "$build" -DQUORBEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest -j"$(( $(nproc) * 2 ))" --output-on-failure --timeout 900
# The fuzz targets, briefly, with libFuzzer (the corpora were replayed by ctest above).
"$OLDPWD"/scripts/fuzz-smoke.sh
