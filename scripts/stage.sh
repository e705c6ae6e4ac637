# Sourced by the scripts: one line per stage.  run_stage LABEL COMMAND...
# says LABEL, runs the command with its output kept aside, and says "done";
# when the command fails, the end of its output follows on standard error
# and its status is returned.
run_stage() {
  local label=$1 status=0 log
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/quorbel-stage.XXXXXX")
  printf '%s ... ' "$label"
  "$@" </dev/null >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo done
  else
    echo "FAILED (exit status $status); its last lines:"
    tail -n 80 "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}
