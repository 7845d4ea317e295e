#!/usr/bin/env bash
# Long texts across the window's bridge, as a restore in the window carries
# them: a file picked in the window's open dialog reaches the page byte for
# byte, and a backup picked there and sent back restores the vault. The
# window under test cuts every text longer than 4 KiB into pieces, both ways,
# so these small files take the road of a 100 MB backup: the file's text
# comes in pieces, each read by the page as it comes, and the backup goes
# back in pieces joined by the window.
#
#   restore_test.sh <vellamor-window-test> <vellamor-dev>
#
# Starts its own Xvfb on a free display number. The program's web port may be
# taken; the window then runs without its web server, which changes nothing
# here.
set -uo pipefail

window_bin=$(realpath "$1")
dev_bin=$(realpath "$2")

test_name="restore test"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
export LC_ALL=C.UTF-8

require_tools Xvfb xdotool sha256sum

scratch restore

password="window restore 2026"
private_folders
capture() { printf '{"command":"begin_text_capture","args":{"text":"%s"}}' "$1"; }

# A vault of three long captures, its backup, and a fourth capture after it:
# the restore takes the vault back to three.
long=$(printf '澄页记忆%.0s' $(seq 2000))
dev_invoke "{\"command\":\"initialize_vault\",\"args\":{\"password\":\"$password\"}}" \
  "$(capture "一 $long")" "$(capture "二 $long")" "$(capture "三 $long")" \
  '{"command":"export_backup","args":{}}' "$(capture "四 after the backup")" >"$work/seed.out" 2>&1
# The backup's JSON text holds no escape but \" (ids, numbers and plain names).
sed -n 's/^OK "\(.*\)"$/\1/p' "$work/seed.out" | sed 's/\\"/"/g' | tr -d '\n' >"$work/backup.json"
if [[ $(grep -c '^OK' "$work/seed.out") != 6 || $(head -c 30 "$work/backup.json") != '{"format":"pemko-nivar-backup"' ]]; then
  echo "$test_name: the vault and its backup could not be made: $(cut -c1-300 "$work/seed.out")" >&2
  exit 1
fi
# A text dense with what a JSON string escapes, with characters outside
# ASCII and outside the Basic Multilingual Plane, over many pieces.
for _ in $(seq 300); do printf 'a"b\\c\\\\\n\t澄页😀\\u12é/'; done >"$work/tricky.json"

# ------------------------------------------------------------------ window
start_xvfb 1600x1000
start_window "$window_bin" window

# wait_line TEXT [SECONDS]: the page logged a line containing TEXT.
wait_line() {
  for _ in $(seq $((${2:-20} * 10))); do
    grep -qF -- "page: $1" "$work/window.err" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# pick FILE: picks FILE in the open dialog once it shows beside the window.
# The location field first: typed into the file list, the first characters
# only open it and are lost.
pick() {
  local dialog=""
  for _ in $(seq 100); do
    dialog=$(xdotool search --onlyvisible --pid "$window_pid" 2>/dev/null | grep -vx "$wid" | head -n1)
    [[ -n "$dialog" ]] && break
    sleep 0.1
  done
  [[ -n "$dialog" ]] || return 1
  sleep 0.3
  xdotool windowfocus --sync "$dialog"
  xdotool key ctrl+l
  sleep 0.3
  xdotool key ctrl+a
  xdotool type --delay 5 "$1"
  sleep 0.3
  xdotool key Return
}
# pick_then FILE LINE SECONDS: picks FILE, then waits for the page's LINE.
# On a loaded machine the dialog can drop keys sent while it still settles;
# while it stays open, the file is typed again.
pick_then() {
  local until=$((SECONDS + $3))
  while ((SECONDS < until)); do
    pick "$1" || true
    wait_line "$2" 10 && return 0
  done
  return 1
}
# The test page's buttons, 40 pixels high, 10 apart, from the top.
click() { xdotool mousemove --window "$wid" 100 "$1" click 1; }

wait_line "loaded" || not_ok "the page loads"
if wait_line "slices " && grep -q "page: slices taken taken taken refused:命令调用格式无效 refused:命令调用格式无效$" "$work/window.err"; then
  ok "a call sent in slices runs only with each slice in its place and UTF-8"
else
  not_ok "a call sent in slices runs only with each slice in its place and UTF-8" "$(grep 'page: slices' "$work/window.err")"
fi

click 220
if pick_then "$work/tricky.json" "read " 40; then
  expected=$(sha256sum "$work/tricky.json" | cut -d' ' -f1)
  if grep -q "page: read [0-9]* $expected" "$work/window.err"; then ok "a picked file reaches the page byte for byte"; else
    not_ok "a picked file reaches the page byte for byte" "$(grep 'page: read' "$work/window.err") against $expected"
  fi
else
  not_ok "a picked file reaches the page" "$(tail -n 5 "$work/window.err")"
fi

click 270
if pick_then "$work/backup.json" "restore " 90; then
  expected=$(sha256sum "$work/backup.json" | cut -d' ' -f1)
  if grep -q "page: read [0-9]* $expected" "$work/window.err"; then ok "the picked backup reaches the page byte for byte"; else
    not_ok "the picked backup reaches the page byte for byte" "$(grep 'page: read' "$work/window.err" | tail -n1) against $expected"
  fi
  # The shares the page heard: rising, each short of the whole but the last,
  # which is the whole; and the page ran its timer while the slices went.
  heard=$(sed -n 's/.*page: sent //p' "$work/window.err" | tail -n1)
  if awk -v length_="$(wc -m <"$work/backup.json")" '{
      last = -1; first_tick = ""; for (i = 1; i <= NF; i++) {
        split($i, a, "[/@]"); sent = a[1] + 0; total = a[2] + 0
        if (total != length_ || sent <= last || (i < NF && sent >= total) || (i == NF && sent != total)) exit 1
        if (first_tick == "") first_tick = a[3]; last_tick = a[3]; last = sent
      }
      exit !(NF >= 4 && last_tick > first_tick)
    }' <<<"$heard"; then
    ok "the page hears the share of the backup taken, slice by slice, and keeps running"
  else
    not_ok "the page hears the share of the backup taken, slice by slice, and keeps running" "$heard"
  fi
  if grep -q "page: sliced intact [0-9]" "$work/window.err"; then ok "long arguments without a long text cross in slices intact"; else
    not_ok "long arguments without a long text cross in slices intact" "$(grep 'page: sliced' "$work/window.err")"
  fi
  if grep -q "page: reused once [0-9]" "$work/window.err"; then ok "an unchanged long answer is the value parsed before, until forgotten"; else
    not_ok "an unchanged long answer is the value parsed before, until forgotten" "$(grep 'page: reused' "$work/window.err")"
  fi
  if grep -q "page: edge intact [0-9]" "$work/window.err"; then ok "a long text cut where an emoji begins crosses intact"; else
    not_ok "a long text cut where an emoji begins crosses intact" "$(grep 'page: edge' "$work/window.err")"
  fi
  if grep -Eq "page: order long:([0-9]+),short \1$" "$work/window.err"; then
    ok "a fetched long answer settles whole and before a later short one"
  else
    not_ok "a fetched long answer settles whole and before a later short one" "$(grep 'page: order' "$work/window.err")"
  fi
  if grep -q "page: recipe rebuilt$" "$work/window.err"; then
    ok "arguments sent as a recipe over the answer both sides hold are rebuilt by the window"
  else
    not_ok "arguments sent as a recipe over the answer both sides hold are rebuilt by the window" \
      "$(grep 'page: recipe ' "$work/window.err")"
  fi
  bad="refused:命令调用格式无效"
  if grep -q "page: recipes whole $bad $bad $bad $bad whole$" "$work/window.err" &&
    grep -q "page: unheld ran nothing" "$work/window.err"; then
    ok "a recipe over an answer the window does not hold runs nothing; one out of range or not whole UTF-8 is refused"
  else
    not_ok "a recipe over an answer the window does not hold runs nothing; one out of range or not whole UTF-8 is refused" \
      "$(grep -E 'page: (recipes|unheld)' "$work/window.err")"
  fi
  if grep -q "page: restored captures 3 " "$work/window.err"; then ok "the backup sent back restores the vault"; else
    not_ok "the backup sent back restores the vault" "$(grep 'page: restore' "$work/window.err")"
  fi
  # Long answers against the one the page holds (page/app.js, `changes`).
  if wait_line "reloaded" 60 &&
    grep -q "page: changes equal:same added:same middle:same first:same last:same edges:same removed:same all:same forgotten:same refused:same$" "$work/window.err"; then
    ok "each long answer reaches the page as the value the whole answer gives"
  else
    not_ok "each long answer reaches the page as the value the whole answer gives" "$(grep 'page: changes' "$work/window.err")"
  fi
  # All but the one that shares little went as changes; the one forgotten
  # on its way went whole again.
  if (($(grep -c "^window: changes " "$work/window.err") >= 8)); then ok "long answers go as their changes against the held one"; else
    not_ok "long answers go as their changes against the held one" "$(grep -c '^window: changes ' "$work/window.err")"
  fi
  if grep -q "^window: resent " "$work/window.err"; then ok "changes the page cannot join are followed by the whole answer"; else
    not_ok "changes the page cannot join are followed by the whole answer"
  fi
  if grep -q "page: reloaded same$" "$work/window.err"; then ok "after a reload the first long answer is whole and right"; else
    not_ok "after a reload the first long answer is whole and right" "$(grep 'page: reloaded' "$work/window.err")"
  fi
else
  not_ok "the backup is picked and sent back" "$(tail -n 5 "$work/window.err")"
fi

kill "$window_pid" 2>/dev/null
wait "$window_pid" 2>/dev/null

# What the vault holds now: the backup's three captures.
dev_invoke "{\"command\":\"unlock_vault\",\"args\":{\"password\":\"$password\"}}" \
  '{"command":"load_snapshot","args":{}}' >"$work/stored.out" 2>&1
if [[ $(grep '^OK {' "$work/stored.out" | grep -o '"rawText"' | wc -l) == 3 ]] &&
  ! grep -q 'after the backup' "$work/stored.out"; then
  ok "the vault holds the backup's memory"
else
  not_ok "the vault holds the backup's memory" "$(cut -c1-300 "$work/stored.out")"
fi

if ((fail > 0)); then
  echo "--- the window's standard error" >&2
  tail -n 40 "$work/window.err" >&2
fi
echo "$pass passed, $fail failed"
((fail == 0))
