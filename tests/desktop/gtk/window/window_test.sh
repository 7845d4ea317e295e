#!/usr/bin/env bash
# The window under Xvfb, driven from outside as a user and the desktop would:
# xdotool finds, clicks and hides it and presses the global shortcuts, xprop
# reads its size hints, a screenshot shows the page, and the test page
# reports every answer of the bridge on its console, which the window under
# test copies to its standard error. vellamor-window-helper holds a key grab
# or the web port as another program would and closes the window as a window
# manager does.
#
#   window_test.sh <vellamor-window-test> <vellamor> <vellamor-window-helper>
#
# Starts its own Xvfb on a free display number. Needs the local web port 5011
# free (the program's fixed address); it fails, and says so, when another
# program holds it. A screenshot of each window is kept in the directory
# named by VELLAMOR_WINDOW_SHOTS when that is set.
set -uo pipefail

window_bin="$1"
program_bin="$2"
helper_bin="$3"

test_name="window test"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
check() { # NAME COMMAND...
  local name="$1"
  shift
  if "$@"; then ok "$name"; else not_ok "$name"; fi
}

# The test's own tools read and print the window's Chinese title as UTF-8,
# whatever locale the test was started in; the windows themselves start
# with no locale at all (start, below).
export LC_ALL=C.UTF-8

require_tools Xvfb xdotool xprop import convert identify

scratch window

# ------------------------------------------------------------------ display
start_xvfb 1920x1080
export DISPLAY="$display"
unset WAYLAND_DISPLAY

# ------------------------------------------------------- fake default browser
# A desktop file registered for http in a private XDG configuration records
# every address it is handed.
mkdir -p "$work/config" "$work/share/applications" "$work/home"
cat >"$work/browser" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened"
EOF
chmod +x "$work/browser"
cat >"$work/share/applications/test-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$work/browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
cat >"$work/config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=test-browser.desktop
x-scheme-handler/https=test-browser.desktop
EOF
data="$work/share/org.drumel.nivar"

# ------------------------------------------------------------------ helpers
# start NAME BINARY: starts a window with the private XDG folders and no
# locale, as from a console or a fresh root shell (the program takes a UTF-8
# locale itself); its output goes to $work/NAME.out and $work/NAME.err, its
# pid to $window_pid.
start() {
  started=("$1" "$2")
  env -u LC_ALL -u LC_CTYPE -u LANG \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/share" XDG_CACHE_HOME="$work/cache" \
    "$2" >"$work/$1.out" 2>"$work/$1.err" &
  window_pid=$!
  pids+=("$window_pid")
}

# find_window: the visible window of the process started last, waiting up to
# 10 s. (By its process, not its title: how a title is stored and read back
# depends on locales.)
# A loaded test machine's X server now and then fails a new connection (seen
# under the sanitizer build on two busy processors, not with a plain client);
# a window that could not reach the display at all is started again, at most
# twice, as a user would start it again.
find_window() {
  wid=""
  local restarts=0
  for _ in $(seq 100); do
    wid=$(xdotool search --onlyvisible --pid "$window_pid" 2>/dev/null | head -n1)
    [[ -n "$wid" ]] && return 0
    if ((restarts < 2)) && ! kill -0 "$window_pid" 2>/dev/null &&
      grep -q "无法连接图形显示" "$work/${started[0]}.err" 2>/dev/null; then
      wait "$window_pid" 2>/dev/null
      echo "window test: ${started[0]} could not reach the display; starting it again" >&2
      restarts=$((restarts + 1))
      start "${started[@]}"
    fi
    sleep 0.1
  done
  return 1
}

# wait_line FILE TEXT [SECONDS]: FILE gets a line containing TEXT.
wait_line() {
  local limit=$((${3:-10} * 10))
  for _ in $(seq "$limit"); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# page_said NAME TEXT: the page of window NAME logged "page: TEXT".
page_said() { wait_line "$work/$1.err" "page: $2" "${3:-10}"; }

# click X Y: a primary click at X,Y inside the window.
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }
# The test page's buttons, 40 pixels high, 10 apart, from the top.
button_web_open() { click 100 20; }
button_leave() { click 100 70; }
button_switch_off() { click 100 120; }
button_switch_on() { click 100 170; }

# screenshot NAME: the whole display, kept when asked.
screenshot() {
  import -window root "$work/$1.png" 2>/dev/null || return 1
  if [[ -n "${VELLAMOR_WINDOW_SHOTS:-}" ]]; then
    mkdir -p "$VELLAMOR_WINDOW_SHOTS" && cp "$work/$1.png" "$VELLAMOR_WINDOW_SHOTS/"
  fi
}
pixel() { convert "$work/$1.png" -format "%[hex:p{$2,$3}]" info: 2>/dev/null; }

# close_window: closes the window as a window manager's close button would;
# the process must exit at once with status 0.
close_window() {
  "$helper_bin" close "$wid"
  local status=""
  for _ in $(seq 50); do
    if ! kill -0 "$window_pid" 2>/dev/null; then
      wait "$window_pid"
      status=$?
      break
    fi
    sleep 0.1
  done
  # A busy server may not yet have handled all the window's requests and its
  # closed connection: until it has, the window and the key grabs are still
  # there, and the next start would meet them.
  for _ in $(seq 200); do
    xprop -id "$wid" WM_NAME >/dev/null 2>&1 || break
    sleep 0.1
  done
  [[ "$status" == 0 ]]
}

# Nothing answers on 127.0.0.1:5011.
port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/5011) 2>/dev/null; }

token_line='^http://localhost:5011/#access=[0-9a-f]{64}$'
all_on='{"enabled":true,"shortcuts":[{"action":"text","key":"Ctrl/⌘ Shift Space","registered":true},{"action":"clipboard","key":"Ctrl/⌘ Alt V","registered":true},{"action":"voice","key":"Ctrl/⌘ Alt R","registered":true}]}'
all_off='{"enabled":false,"shortcuts":[{"action":"text","key":"Ctrl/⌘ Shift Space","registered":false},{"action":"clipboard","key":"Ctrl/⌘ Alt V","registered":false},{"action":"voice","key":"Ctrl/⌘ Alt R","registered":false}]}'
clipboard_held='{"enabled":true,"shortcuts":[{"action":"text","key":"Ctrl/⌘ Shift Space","registered":true},{"action":"clipboard","key":"Ctrl/⌘ Alt V","registered":false},{"action":"voice","key":"Ctrl/⌘ Alt R","registered":true}]}'

if ! port_free; then
  echo "window test: port 5011 is in use by another program; the window tests need it free" >&2
  exit 1
fi

# ------------------------------------------- first start: a fresh data folder
start first "$window_bin"
if ! find_window; then
  not_ok "the window appears within 10 s" "$(cat "$work/first.err")"
  echo "$pass passed, $fail failed"
  exit 1
fi
ok "the window appears within 10 s"
# The first key a process sees from the test's simulated keyboard changes its
# keymap, and the shortcut grabs are then taken again; a shortcut pressed in
# that moment is lost. One harmless key now lets that happen long before the
# shortcuts are pressed.
xdotool key shift
check "the title is exactly 澄页 Vellamor" \
  grep -qx '_NET_WM_NAME(UTF8_STRING) = "澄页 Vellamor"' <(xprop -id "$wid" _NET_WM_NAME)
# Only a window in a UTF-8 locale gives window managers that read the older
# property the title too: started without a locale, it has taken one.
check "the title is in WM_NAME too" grep -q '^WM_NAME([A-Z_]*) = "澄页 Vellamor"$' <(xprop -id "$wid" WM_NAME)
check "the minimum size is 940 by 650" \
  grep -q 'program specified minimum size: 940 by 650' <(xprop -id "$wid" WM_NORMAL_HINTS)
check "the window opens at 1440 by 900" grep -q 'Geometry: 1440x900' <(xdotool getwindowgeometry "$wid")
check "the window has the 32 by 32 icon" grep -q 'Icon (32 x 32)' <(xprop -id "$wid" _NET_WM_ICON)
check "the page loads as a secure app page with the bridge" \
  page_said first "loaded vellamor://app/index.html bridge present secure true"
check "the data directory is 0700" test "$(stat -c %a "$data" 2>/dev/null)" = 700
check "invoke answers the command's JSON" page_said first \
  'vault_status resolved {"exists":false,"unlocked":false,"entityCount":0,"bridgeError":null,"deviceUnlockEnabled":false,"idleMinutes":0}'
check "with no settings file all three shortcuts are registered" \
  page_said first "quick_capture_status resolved $all_on"
check "an unknown command rejects with the text naming it" \
  page_said first "Vault_status rejected string 命令 Vault_status 不存在"
check "a bad argument rejects with the text naming the key" \
  page_said first "set_idle_minutes rejected string 命令 set_idle_minutes 的参数 minutes 无效"
check "a fetch to another address is refused" page_said first "fetch refused"
# The page's background, once it is painted (a loaded machine paints late).
shown=""
for _ in $(seq 40); do
  screenshot first && shown=$(pixel first 1000 700)
  [[ "$shown" == 2A6F4E ]] && break
  sleep 0.25
done
check "the screenshot shows the page" test "$shown" = 2A6F4E

button_web_open
check "web_open answers null" page_said first "web_open resolved null"
check "the default browser gets the page with a fresh access token" wait_line "$work/opened" "http://localhost:5011/#access="
first_link=$(head -n1 "$work/opened" 2>/dev/null)
check "the link is the local page and 64 lower-case hex digits" grep -Eq "$token_line" <<<"$first_link"

button_leave
check "a page script cannot leave the app page" page_said first "after leaving vellamor://app/index.html" 5

# Hidden as a minimised window is (unmapped); the shortcut brings it back.
xdotool windowunmap --sync "$wid"
xdotool key ctrl+shift+space
# A loaded machine may take a while to hand the key to a hidden window's page.
check "Ctrl+Shift+Space tells the page \"text\"" page_said first 'event nivar-quick-capture "text"' 30
check "the window is shown again" bash -c "for i in \$(seq 50); do xdotool search --onlyvisible --pid $window_pid | grep -qx $wid && exit 0; sleep 0.1; done; exit 1"
check "the window has the input focus" bash -c "for i in \$(seq 50); do [[ \$(xdotool getwindowfocus) == $wid ]] && exit 0; sleep 0.1; done; exit 1"
xdotool key ctrl+alt+v
check "Ctrl+Alt+V tells the page \"clipboard\"" page_said first 'event nivar-quick-capture "clipboard"'
xdotool key ctrl+alt+r
check "Ctrl+Alt+R tells the page \"voice\"" page_said first 'event nivar-quick-capture "voice"'

button_switch_off
check "switching off answers every row unregistered" page_said first "set_quick_capture_enabled resolved $all_off"
check "the settings file is exactly \"false\"" test "$(cat "$data/quick-capture-settings.json" 2>/dev/null)" = false
check "the settings file has five bytes" test "$(stat -c %s "$data/quick-capture-settings.json" 2>/dev/null)" = 5
events_before=$(grep -c 'event nivar-quick-capture' "$work/first.err")
xdotool key ctrl+shift+space
sleep 1
check "a released shortcut sends nothing" test "$(grep -c 'event nivar-quick-capture' "$work/first.err")" = "$events_before"
button_switch_on
check "switching on registers all three again" page_said first "set_quick_capture_enabled resolved $all_on"
check "the settings file is exactly \"true\"" test "$(cat "$data/quick-capture-settings.json" 2>/dev/null)" = true

check "closing the window ends the process with status 0" close_window

# ---------------------- second start: another program holds Ctrl+Alt+V first
rm -f "$data/quick-capture-settings.json"
"$helper_bin" grab ctrl+alt+v >"$work/grab.out" 2>&1 &
grab_pid=$!
pids+=("$grab_pid")
check "the helper holds Ctrl+Alt+V" wait_line "$work/grab.out" grabbed 40
start second "$window_bin"
check "the second window appears" find_window
check "only the clipboard row is unregistered" page_said second "quick_capture_status resolved $clipboard_held"
button_web_open
check "the second start hands over a link too" bash -c "for i in \$(seq 100); do [[ \$(wc -l <'$work/opened') -ge 2 ]] && exit 0; sleep 0.1; done; exit 1"
second_link=$(sed -n 2p "$work/opened" 2>/dev/null)
check "the second link has a token of its own" bash -c "[[ '$second_link' =~ $token_line && '$second_link' != '$first_link' ]]"
check "closing the second window ends it with status 0" close_window
kill "$grab_pid" 2>/dev/null

# ----------------------------------------- third start: port 5011 is taken
"$helper_bin" listen 5011 >"$work/holder.out" 2>&1 &
holder_pid=$!
pids+=("$holder_pid")
wait_line "$work/holder.out" listening 5
start third "$window_bin"
check "with the port taken the window still appears" find_window
check "standard error says the port is taken" wait_line "$work/third.err" "Local web: 网页端口被占用"
page_said third "loaded vellamor://app/index.html" >/dev/null
button_web_open
check "web_open then answers that the port is unavailable" \
  page_said third "web_open rejected string 网页端口不可用，请检查 5011 是否已占用"
check "closing the third window ends it with status 0" close_window
kill "$holder_pid" 2>/dev/null

# ------------------------------------------------------ start-up failures
touch "$work/not-a-folder"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/not-a-folder" \
  timeout 20 "$window_bin" >/dev/null 2>"$work/setup.err"
check "a failing start-up step exits with 101" test $? = 101
check "and says why" grep -qx "error while running Vellamor: Not a directory" "$work/setup.err"
DISPLAY= HOME="$work/home" XDG_DATA_HOME="$work/share" timeout 20 "$window_bin" >/dev/null 2>"$work/display.err"
check "without a display the program exits with 101" test $? = 101
check "and says it cannot run" grep -q "^error while running Vellamor: " "$work/display.err"

# ------------------------------------------------- the program and its page
start program "$program_bin"
if find_window; then
  ok "the program's window appears"
  check "the program's window has the minimum size" \
    grep -q 'program specified minimum size: 940 by 650' <(xprop -id "$wid" WM_NORMAL_HINTS)
  # The page draws text on its background: many colours once it is there.
  colours=0
  for _ in $(seq 30); do
    screenshot program && colours=$(identify -format %k "$work/program.png")
    [[ $colours -gt 16 ]] && break
    sleep 0.5
  done
  check "the program's page is drawn" test "$colours" -gt 16
  check "the program's window closes with status 0" close_window
else
  not_ok "the program's window appears" "$(cat "$work/program.err")"
fi

# On a failure, what the windows said besides their pages' lines (a
# sanitizer's report among them).
if [[ $fail -gt 0 ]]; then
  [[ -s "$work/grab.out" ]] && { echo "--- the key-grab helper said" >&2; cat "$work/grab.out" >&2; }
  for name in first second third program; do
    [[ -s "$work/$name.err" ]] || continue
    echo "--- standard error of the $name window, without the page's lines" >&2
    grep -v 'CONSOLE' "$work/$name.err" | tail -n 40 >&2
  done
fi
echo "$pass passed, $fail failed"
[[ $fail -eq 0 ]]
