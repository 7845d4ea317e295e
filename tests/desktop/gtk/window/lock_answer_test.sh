#!/usr/bin/env bash
# The program with its own page under Xvfb, locked while the model is still
# answering, as a user would: unlock, type a capture, Ctrl+Enter, and
# Ctrl+Shift+L a moment later. The model double answers only after the page
# has been quiet for longer than the web engine keeps an idle script context
# (ten seconds), so the answer meets the engine with that context gone and
# made anew; the engine tears the new one down ten seconds later again. The
# program must live through both, the late answer must change nothing in the
# vault, and the vault must unlock again.
#
#   lock_answer_test.sh <vellamor> <vellamor-dev> <model-peer>
#
# Starts its own Xvfb on a free display number. The program's web port may be
# taken; the program then runs without its web server, which changes nothing
# here.
set -uo pipefail

program_bin=$(realpath "$1")
dev_bin=$(realpath "$2")
peer_bin=$(realpath "$3")

test_name="lock answer test"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
export LC_ALL=C.UTF-8

require_tools Xvfb xdotool import convert curl

scratch lock-answer

# How long the model double takes: longer than the engine's ten idle seconds
# after the lock's last call, with room for a loaded machine.
answer_ms=14000
password="lock answer 2026"
capture_text="New Orrin Mobile SIM card, 8 a month"

# ------------------------------------------------------------- model double
"$peer_bin" >"$work/peer.out" 2>"$work/peer.err" &
pids+=($!)
for _ in $(seq 100); do
  [[ -s "$work/peer.out" ]] && break
  sleep 0.1
done
peer_url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/peer.out")
control=$(sed -n 's/.*"control":"\([^"]*\)".*/\1/p' "$work/peer.out")
if [[ -z "$peer_url" || -z "$control" ]]; then
  echo "$test_name: the model double did not start: $(cat "$work/peer.err")" >&2
  exit 1
fi
# A valid proposal (one record to create), as the slow model's answer.
proposal='{"entitiesToCreate":[{"ref":"sim","name":"Orrin Mobile 电话卡","type":"Phone / SIM","status":"ACTIVE","attributes":{"monthly_cost":8},"notes":""}],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]}'
content=${proposal//\"/\\\"}
curl -sf -X POST "$control/script" -d "{\"path\":\"/api/chat\",\"times\":0,\"delay_ms\":$answer_ms,\"json\":{\"model\":\"m\",\"message\":{\"role\":\"assistant\",\"content\":\"$content\"},\"done\":true}}" >/dev/null ||
  { echo "$test_name: the model double refused its script" >&2; exit 1; }
chats() { curl -sf "$control/requests" | grep -o '"path":"/api/chat"' | wc -l; }

# ----------------------------------------------------- a vault to unlock
private_folders
dev_invoke "{\"command\":\"initialize_vault\",\"args\":{\"password\":\"$password\"}}" \
  "{\"command\":\"save_ai_config\",\"args\":{\"config\":{\"kind\":\"ollama\",\"baseUrl\":\"$peer_url\",\"model\":\"m\",\"apiKey\":\"\",\"responseFormat\":\"json_object\"}}}" \
  >"$work/seed.out" 2>&1
if [[ $(grep -c '^OK' "$work/seed.out") != 2 ]]; then
  echo "$test_name: the vault could not be made: $(cat "$work/seed.out")" >&2
  exit 1
fi

# ------------------------------------------------------------------ window
start_xvfb 1600x1000
start_window "$program_bin" program
alive() { kill -0 "$window_pid" 2>/dev/null; }

# pixels: two points of the display, "SIDE CARD": where the unlocked page
# has its sidebar, and where the lock screen has its white card.
pixels() {
  import -window root "$work/shot.png" 2>/dev/null &&
    convert "$work/shot.png" -format '%[hex:p{60,500}] %[hex:p{720,260}]' info: 2>/dev/null
}
# The lock screen: its card on a background of the page's own (neither the
# empty display nor the blank view, which is white all over). Sets `locked`
# to the background's colour.
lock_screen() {
  local side card
  read -r side card < <(pixels)
  [[ "$card" == FFFFFF && -n "$side" && "$side" != FFFFFF && "$side" != 000000 ]] || return 1
  locked=$side
}
# wait_locked: the lock screen shows within 30 s.
wait_locked() {
  for _ in $(seq 60); do
    lock_screen && return 0
    sleep 0.25
  done
  return 1
}
# wait_unlocked: the page shows its frame, the sidebar where the lock screen
# had its background, the same for three looks in a row, within 30 s. Sets
# `unlocked` to the sidebar's colour.
wait_unlocked() {
  local side previous="" same=0
  for _ in $(seq 60); do
    read -r side _ < <(pixels)
    if [[ -n "$side" && "$side" != "$locked" && "$side" != FFFFFF && "$side" != 000000 ]]; then
      [[ "$side" == "$previous" ]] && same=$((same + 1)) || same=1
      if ((same >= 3)); then
        unlocked=$side
        return 0
      fi
    else
      same=0
    fi
    previous=$side
    sleep 0.25
  done
  return 1
}
# type_password: the lock screen's field has the focus once the form is shown.
type_password() {
  xdotool windowfocus --sync "$wid"
  xdotool type --delay 20 "$password"
  xdotool key Return
}

# The lock screen, once the page has loaded.
if wait_locked; then ok "the lock screen shows"; else not_ok "the lock screen shows" "$(pixels)"; fi
type_password
if wait_unlocked; then ok "the vault unlocks"; else not_ok "the vault unlocks" "$(pixels)"; fi
first_unlocked=$unlocked

# The capture box, then Ctrl+Enter: the capture is kept and the model asked.
sleep 1
xdotool mousemove --window "$wid" 645 144 click 1
sleep 0.3
xdotool type --delay 20 "$capture_text"
xdotool key ctrl+Return
asked=0
for _ in $(seq 50); do
  [[ $(chats) -ge 1 ]] && { asked=1; break; }
  sleep 0.1
done
if ((asked)); then ok "Ctrl+Enter asks the model"; else not_ok "Ctrl+Enter asks the model"; fi
sleep 1.5
xdotool key ctrl+shift+l
locked_at=$SECONDS
if wait_locked; then ok "Ctrl+Shift+L locks while the model is answering"; else
  not_ok "Ctrl+Shift+L locks while the model is answering" "$(pixels)"
fi

# The answer comes about 12.5 s after the lock; the engine drops the context
# it makes for it 10 s after that. Wait past both.
for _ in $(seq 280); do
  alive || break
  sleep 0.1
done
if alive; then ok "the program lives through the late answer and past it"; else
  wait "$window_pid"
  not_ok "the program lives through the late answer and past it" "status $? about $((SECONDS - locked_at)) s after the lock"
fi

if alive; then
  if lock_screen; then ok "the page stays locked after the answer"; else not_ok "the page stays locked after the answer" "$(pixels)"; fi
  type_password
  if wait_unlocked && [[ "$unlocked" == "$first_unlocked" ]]; then ok "the vault unlocks again"; else
    not_ok "the vault unlocks again" "$(pixels)"
  fi
  sleep 1
  if alive; then ok "the program is still running"; else not_ok "the program is still running"; fi
fi
# Every change is committed when its command answers: stopping the program
# loses nothing.
kill "$window_pid" 2>/dev/null
wait "$window_pid" 2>/dev/null

# What the vault holds: the capture, kept before the model was asked, and no
# proposal of the answer that came after the lock.
dev_invoke "{\"command\":\"unlock_vault\",\"args\":{\"password\":\"$password\"}}" \
  '{"command":"load_snapshot","args":{}}' >"$work/stored.out" 2>&1
stored=$(grep '^OK {' "$work/stored.out")
if grep -qF "\"rawText\":\"$capture_text\"" <<<"$stored"; then ok "the capture is kept"; else
  not_ok "the capture is kept" "$(cut -c1-300 <<<"$stored")"
fi
if ! grep -q '"proposals":\[{' <<<"$stored" && ! grep -q 'Orrin Mobile 电话卡' <<<"$stored"; then
  ok "the late answer stages nothing"
else
  not_ok "the late answer stages nothing" "$(cut -c1-300 <<<"$stored")"
fi
if [[ $(chats) == 1 ]]; then ok "the model was asked once"; else not_ok "the model was asked once" "$(chats) requests"; fi

if ((fail > 0)); then
  echo "--- the program's standard error" >&2
  tail -n 40 "$work/program.err" >&2
fi
echo "$pass passed, $fail failed"
((fail == 0))
