# The checks every tests/dev/*_test.sh script makes against vellamor-dev.
# Source it after setting `dev` to the harness's path. Each check reads the
# harness's input from the caller's standard input (use <<< or <).
#
#   check NAME EXPECTED ARGS...         exit 0 and standard output exactly EXPECTED
#   check_match NAME REGEX ARGS...      exit 0 and standard output matching REGEX
#   check_fails NAME EXPECTED ARGS...   exit 1 and standard error exactly EXPECTED
#   check_fails_match NAME REGEX ARGS...
#   check_true NAME STATUS              STATUS (of a test the script ran itself) is 0
#   finish LABEL                        "LABEL: N passed, N failed"; fails when any failed
#   start_peer BINARY FILE              starts a test double (peer_pid, url, control)

pass=0
fail=0

check_true() {
  if [[ $2 -eq 0 ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1${3:+: $3}" >&2
  fi
}

_run_out() { out=$("$dev" "$@" 2>&1); status=$?; }
_run_err() { out=$("$dev" "$@" 2>&1 >/dev/null); status=$?; }

check() {
  local name="$1" expected="$2" out status
  shift 2
  _run_out "$@"
  [[ $status -eq 0 && "$out" == "$expected" ]]
  check_true "$name" $? "status $status, output: $out"
}

check_match() {
  local name="$1" pattern="$2" out status
  shift 2
  _run_out "$@"
  [[ $status -eq 0 && "$out" =~ $pattern ]]
  check_true "$name" $? "status $status, output: $out"
}

check_fails() {
  local name="$1" expected="$2" out status
  shift 2
  _run_err "$@"
  [[ $status -eq 1 && "$out" == "$expected" ]]
  check_true "$name" $? "status $status, stderr: $out"
}

check_fails_match() {
  local name="$1" pattern="$2" out status
  shift 2
  _run_err "$@"
  [[ $status -eq 1 && "$out" =~ $pattern ]]
  check_true "$name" $? "status $status, stderr: $out"
}

finish() {
  echo "$1: $pass passed, $fail failed"
  [[ $fail -eq 0 ]]
}

# start_peer BINARY FILE: starts a double that writes its addresses as one
# JSON line {"url":…,"control":…} to FILE; sets peer_pid, url and control,
# and ends the script when the double does not start.
start_peer() {
  "$1" > "$2" &
  peer_pid=$!
  for _ in $(seq 50); do
    [[ -s "$2" ]] && break
    sleep 0.1
  done
  url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$2")
  control=$(sed -n 's/.*"control":"\([^"]*\)".*/\1/p' "$2")
  [[ -n "$url" && -n "$control" ]] || { echo "$(basename "$1") did not start" >&2; exit 1; }
}
