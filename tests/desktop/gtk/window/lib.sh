# What the window tests share: their pass/fail counters, the check that the
# X tools they drive are installed, and a private Xvfb.
#
# Sourced by a test that has set `test_name` (its name in messages), made its
# scratch directory `work` and its array `pids` of processes to stop.

pass=0
fail=0
ok() {
  pass=$((pass + 1))
  echo "ok   $1"
}
not_ok() {
  fail=$((fail + 1))
  echo "FAIL $1${2:+: $2}" >&2
}

require_tools() { # TOOL...
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$test_name: $tool is missing (bash tools/setup.sh installs it)" >&2
      exit 1
    fi
  done
}

# start_xvfb WIDTHxHEIGHT: an Xvfb on a display number it picks itself (it
# writes that number to descriptor 3), so no fixed display needs to be free.
# Sets `display` to its name, or exits when it does not come up.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
  pids+=($!)
  local _
  for _ in $(seq 100); do
    [[ -s "$work/display" ]] && break
    sleep 0.1
  done
  if [[ ! -s "$work/display" ]]; then
    echo "$test_name: Xvfb did not start: $(cat "$work/xvfb.err")" >&2
    exit 1
  fi
  display=":$(head -n1 "$work/display")"
  echo "Xvfb on $display"
}
