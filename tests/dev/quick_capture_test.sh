#!/usr/bin/env bash
# Checks quick capture from outside through `vellamor-dev invoke
# --quick-capture`: the shortcuts the start-up registers, the settings file,
# the two commands and what a pressed shortcut asks of the desktop.
# Usage: quick_capture_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

web='EFFECT web server 127.0.0.1:5011 http://localhost:5011'
grabs='EFFECT unregister all
EFFECT register Ctrl+Shift+Space
EFFECT register Ctrl+Alt+KeyV
EFFECT register Ctrl+Alt+KeyR'
row() { printf '{"action":"%s","key":"%s","registered":%s}' "$1" "$2" "$3"; }
status() { # enabled text clipboard voice
  printf '{"enabled":%s,"shortcuts":[%s,%s,%s]}' "$1" "$(row text 'Ctrl/⌘ Shift Space' "$2")" \
    "$(row clipboard 'Ctrl/⌘ Alt V' "$3")" "$(row voice 'Ctrl/⌘ Alt R' "$4")"
}

check "with no settings file all three shortcuts are registered" "$web
$grabs
OK $(status true true true true)" \
  invoke "$tmp/a" --quick-capture <<< '{"command":"quick_capture_status"}'

check "switching off writes the setting and releases every shortcut" "$web
$grabs
EFFECT unregister all
OK $(status false false false false)" \
  invoke "$tmp/a" --quick-capture <<< '{"command":"set_quick_capture_enabled","args":{"enabled":false}}'
check_true "the settings file is exactly false" "$([[ $(cat "$tmp/a/quick-capture-settings.json") == false ]]; echo $?)"

check "the next start reads the setting" "$web
EFFECT unregister all
OK $(status false false false false)
$grabs
OK $(status true true true true)" \
  invoke "$tmp/a" --quick-capture <<< '{"command":"quick_capture_status"}
{"command":"set_quick_capture_enabled","args":{"enabled":true}}'
check_true "the settings file is exactly true" "$([[ $(cat "$tmp/a/quick-capture-settings.json") == true ]]; echo $?)"

check "a shortcut another program holds is only marked" "$web
$grabs
OK $(status true true false true)" \
  invoke "$tmp/b" --quick-capture --taken=clipboard <<< '{"command":"quick_capture_status"}'

check "a pressed shortcut shows the window and names its capture" "$web
$grabs
EFFECT show main
EFFECT emit nivar-quick-capture \"text\"
EFFECT show main
EFFECT emit nivar-quick-capture \"voice\"" \
  invoke "$tmp/c" --quick-capture <<< '{"press":{"control":true,"shift":true,"key":"Space"}}
{"press":{"control":true,"alt":true,"key":"KeyR"}}
{"press":{"control":true,"alt":true,"key":"KeyX"}}'

check "set_quick_capture_enabled wants a boolean" "$web
$grabs
ERR 命令 set_quick_capture_enabled 的参数 enabled 无效：invalid type: string \"no\", expected a boolean" \
  invoke "$tmp/d" --quick-capture <<< '{"command":"set_quick_capture_enabled","args":{"enabled":"no"}}'

finish "quick capture"
