# What the window tests share: their pass/fail counters, the check that the
# X tools they drive are installed, their scratch directory with the
# processes to stop, a private Xvfb, and a window started over private
# folders.
#
# Sourced by a test that has set `test_name` (its name in messages).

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

# scratch NAME [SIGNAL]: makes the scratch directory `work` and the array
# `pids` of processes that are sent SIGNAL (TERM unless given) when the test
# ends, after which the directory goes.
scratch() {
  work=$(mktemp -d "/tmp/vellamor-$1-XXXXXX")
  pids=()
  stop_signal=${2:-TERM}
  trap cleanup EXIT
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -s "$stop_signal" "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}

# start_xvfb WIDTHxHEIGHT: an Xvfb on a display number it picks itself (it
# writes that number to descriptor 3), so no fixed display needs to be free.
# Sets `display` to its name, or exits when it does not come up.
# -noreset: by default the server resets whenever its last client leaves,
# and drops every connection that came in meanwhile; a test's short-lived
# xdotool leaving just as a window connects would then leave that window
# without a display.
start_xvfb() {
  Xvfb -displayfd 3 -noreset -screen 0 "$1x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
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

# private_folders: the home and XDG folders of a window under $work, and
# `data`, the program's data directory among them.
private_folders() {
  mkdir -m 700 -p "$work/share" "$work/home" "$work/config" "$work/cache"
  data="$work/share/org.drumel.nivar"
}

# dev_invoke LINE...: the desktop commands over the program's data directory,
# one per line, as the page would call them (`dev_bin` runs them).
dev_invoke() { printf '%s\n' "$@" | "$dev_bin" invoke "$data" --cheap; }

# start_window BINARY NAME: starts BINARY on $display over the private
# folders, its output in $work/NAME.out and $work/NAME.err; sets `window_pid`
# and, once its window shows (within 30 s), `wid`. A window that does not
# show fails the test at once.
start_window() {
  export DISPLAY="$display"
  unset WAYLAND_DISPLAY
  env -u LC_ALL HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/share" \
    XDG_CACHE_HOME="$work/cache" "$1" >"$work/$2.out" 2>"$work/$2.err" &
  window_pid=$!
  pids+=("$window_pid")
  wid=""
  local _
  for _ in $(seq 300); do
    wid=$(xdotool search --onlyvisible --pid "$window_pid" 2>/dev/null | head -n1)
    [[ -n "$wid" ]] && break
    sleep 0.1
  done
  if [[ -z "$wid" ]]; then
    not_ok "the window appears" "$(tail -n 5 "$work/$2.err")"
    echo "$pass passed, $fail failed"
    exit 1
  fi
  ok "the window appears"
}
