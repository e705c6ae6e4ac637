#!/usr/bin/env bash
# Prints the fault sweeps' coverage as a table, from the "[ COVERAGE ]" lines
# their tests print (ctest keeps every test's output in LastTest.log):
#   scripts/coverage-table.sh [build folder]
# A row per sweep and family: the operations of that kind in the clean
# install's process, the points tried this run, the repairs run, and the
# distinct states (the disk with the run's folders) and disks after a fault.
set -euo pipefail
build=${1:-build-asan}
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "coverage-table.sh: no test log in $build" >&2; exit 1; }
grep -ho '\[ COVERAGE \] .*' "$log" | sort -u | awk '
  BEGIN {
    printf "%-16s %-26s %10s %7s %8s %7s %6s\n", "sweep", "family", "operations", "points", "repairs", "states", "disks"
  }
  {
    for (i = 6; i <= NF; ++i) { split($i, kv, "="); value[kv[1]] = kv[2] }
    printf "%-16s %-26s %10s %7s %8s %7s %6s\n", $4, $5, value["operations"], value["points"], value["repairs"], value["states"], value["disks"]
  }'
