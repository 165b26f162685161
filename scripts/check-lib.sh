# Counting checks for the shell test scripts: source it, set CHECK_NAME, then
#   check DESCRIPTION COMMAND...
# runs the command and counts it in $passed or $failed (a failure is named
# on standard error as "$CHECK_NAME: FAILED: DESCRIPTION").
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "${CHECK_NAME:-check}: FAILED: $what" >&2
  fi
}
