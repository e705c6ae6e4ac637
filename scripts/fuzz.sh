#!/usr/bin/env bash
# Runs skarpel's fuzz targets for as long as asked:
#   scripts/fuzz.sh TARGET|all SECONDS [more libFuzzer flags, e.g. -runs=10000000]
# Targets: partition_table firmware_directory ipod_file add_bootloader
#          delete_bootloader write_firmware write_partition
# Builds the libFuzzer programs with clang (ASan + UBSan) in build-fuzz, or in
# $QUORBEL_FUZZ_BUILD_DIR.  Each target starts from its seeds and regression
# files in tests/fuzz/corpus/<target> (never changed here); what it learns goes
# to <build>/corpus/<target>, and an input that breaks something to
# <build>/artifacts/<target>/.  Keep such an input in the tree as
# tests/fuzz/corpus/<target>/regression-<what-it-broke>.
# Prints one line per target with its executions; fails if any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(partition_table firmware_directory ipod_file add_bootloader delete_bootloader write_firmware write_partition)
if [ $# -lt 2 ]; then
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
which=$1 seconds=$2
shift 2
if [ "$which" = all ]; then
  targets=("${all_targets[@]}")
elif [[ " ${all_targets[*]} " == *" $which "* ]]; then
  targets=("$which")
else
  echo "fuzz: no target named $which (targets: ${all_targets[*]})" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "fuzz: clang is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

build=${QUORBEL_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DQUORBEL_FUZZ=ON -DQUORBEL_BUILD_INSTALLER=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${QUORBEL_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >/dev/null

failed=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  log="$build/artifacts/$target/last-run.log"
  # The targets open only their in-memory disk; the empty drive table makes
  # sure nothing else could be reached.  Their own output is not shown
  # (-close_fd_mask); libFuzzer's and the sanitizers' reports are, in $log.
  if QUORBEL_DRIVES= "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=60 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" "$@" \
      "$build/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    status=clean
  else
    status="FAILED (see $log and $build/artifacts/$target/)"
    failed+=("$target")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%-20s %12s executions in %ss: %s\n' "$target" "${runs:-?}" "$seconds" "$status"
done
[ ${#failed[@]} -eq 0 ]
