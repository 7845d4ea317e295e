#!/usr/bin/env bash
# Checks the desktop's background commands from outside through
# `vellamor-dev invoke`: the file dialogs (answered by --dialog=PATH or
# --dialog-cancel), sync and speech, as the page in the window calls them.
# Usage: background_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

web='EFFECT web server 127.0.0.1:5011 http://localhost:5011'

# ---------------------------------------------------------------- file dialogs

f="$tmp/chosen.json"
check "a suggested name must end in .json, byte for byte, before any dialog" "$web
ERR 导出文件无效
ERR 导出文件无效
EFFECT save dialog .json
OK true" invoke "$tmp/d" --dialog="$f" <<< '{"command":"save_export_file","args":{"filename":"a.JSON","payload":"{}"}}
{"command":"save_export_file","args":{"filename":".json.txt","payload":"{}"}}
{"command":"save_export_file","args":{"filename":".json","payload":"{\"名\":1}"}}'
check_true "the payload is written byte for byte" "$([[ "$(cat "$f")" == '{"名":1}' ]]; echo $?)"
check "reading it back" "$web
EFFECT open dialog
OK \"{\\\"名\\\":1}\"" invoke "$tmp/d" --dialog="$f" <<< '{"command":"read_import_file"}'

check "cancelling either dialog" "$web
EFFECT save dialog a.json
OK false
EFFECT open dialog
OK null" invoke "$tmp/d" --dialog-cancel <<< '{"command":"save_export_file","args":{"filename":"a.json","payload":"x"}}
{"command":"read_import_file"}'
check_true "the cancelled save wrote nothing" "$([[ "$(cat "$f")" == '{"名":1}' ]]; echo $?)"

printf '\xe4\xb8' > "$tmp/cut.json"
check "a file cut inside a character" "$web
EFFECT open dialog
ERR 文件不是 UTF-8 JSON" invoke "$tmp/d" --dialog="$tmp/cut.json" <<< '{"command":"read_import_file"}'
check "a file that is not there" "$web
EFFECT open dialog
ERR 无法读取所选文件" invoke "$tmp/d" --dialog="$tmp/none.json" <<< '{"command":"read_import_file"}'
head -c 134217729 /dev/zero | tr '\0' ' ' > "$tmp/big.json"
check "a file one byte over 128 MiB" "$web
EFFECT open dialog
ERR 文件超过容量限制" invoke "$tmp/d" --dialog="$tmp/big.json" <<< '{"command":"read_import_file"}'
rm -f "$tmp/big.json"

finish "background"
