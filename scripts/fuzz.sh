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
# Runs as many targets at a time as there are cores ($QUORBEL_FUZZ_JOBS).
# Prints one line per target with its executions; fails if any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(partition_table firmware_directory ipod_file add_bootloader delete_bootloader write_firmware write_partition)
if [ $# -lt 2 ]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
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

# One target's run, its status left in $build/artifacts/<target>/status.
run_target() {
  local target=$1 log status
  shift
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
  fi
  echo "$status" >"$build/artifacts/$target/status"
}

# The targets run side by side, as many at a time as there are cores (or
# $QUORBEL_FUZZ_JOBS), each for the seconds asked; the lines come in order.
jobs=${QUORBEL_FUZZ_JOBS:-$(nproc)}
running=0
for target in "${targets[@]}"; do
  rm -f "$build/artifacts/$target/status"
  run_target "$target" "$@" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=()
for target in "${targets[@]}"; do
  log="$build/artifacts/$target/last-run.log"
  status=$(cat "$build/artifacts/$target/status" 2>/dev/null || echo "FAILED (it did not run; see $log)")
  [ "$status" = clean ] || failed+=("$target")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  printf '%-20s %12s executions in %ss: %s\n' "$target" "${runs:-?}" "$seconds" "$status"
done
[ ${#failed[@]} -eq 0 ]
