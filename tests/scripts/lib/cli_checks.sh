# Checks shared by the black-box command-line tests (sourced).
#   fail MESSAGE                      count a failed check and say why
#   expect STATUS PATTERN -- CMD...   CMD exits STATUS and prints a line matching PATTERN
#   finish NAME                       report and exit non-zero when any check failed
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expect() {
  local want="$1" pattern="$2"
  shift 3
  local out status=0
  out="$("$@" 2>&1)" || status=$?
  if [ "$status" != "$want" ]; then
    fail "'$*' exited $status, wanted $want; output: $out"
  elif [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; then
    fail "'$*' output lacks /$pattern/: $out"
  fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1: all checks passed"
}
