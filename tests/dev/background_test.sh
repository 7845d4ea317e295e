#!/usr/bin/env bash
# Checks the desktop's background commands from outside through
# `vellamor-dev invoke`: the file dialogs (answered by --dialog=PATH or
# --dialog-cancel), a locked vault before the model, sync and speech
# commands, as the page in the window calls them, with the model-server
# double counting what reaches a server.
# Usage: background_test.sh <path to vellamor-dev>   (MODEL_PEER: path to model-peer)
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
peer_bin="${MODEL_PEER:?MODEL_PEER must name the model-peer program}"
tmp=$(mktemp -d)
peer_pid=""
trap '[[ -n "$peer_pid" ]] && kill "$peer_pid" 2>/dev/null; rm -rf "$tmp"' EXIT

start_peer "$peer_bin" "$tmp/ports"
requests() { curl -s "$control/requests"; }
forget() { curl -s -X POST "$control/reset" >/dev/null; }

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

# ---------------------------------------------------------------- a locked vault first

pw='"password":"correct horse battery staple"'
v="$tmp/v"
"$dev" invoke "$v" --cheap <<< '{"command":"initialize_vault","args":{'"$pw"'}}' >/dev/null
config() { echo '{"kind":"'"$1"'","baseUrl":"'"$url"'","model":"m","apiKey":"","responseFormat":"json_object"}'; }
chat() { echo '{"command":"ai_chat","args":{"request":{"config":'"$(config "$1")"',"messages":[{"role":"user","content":"x"}],"schema":{}}}}'; }
# A second of noise: loud enough to be heard.
wav() { printf 'RIFF\x24\x7d\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00data\x00\x7d\x00\x00'; head -c 32000 /dev/urandom; }
recording=$(wav | base64 -w0)
long=$(head -c 2560061 /dev/zero | tr '\0' 'A')
poll='{"command":"sync_server_poll","args":{"url":"'"$url"'","deviceCode":"d","automatic":false}}'

forget
check "locked: the model, sync and speech commands stop before any request" "$web
ERR Vault 已锁定，请重新解锁
ERR Vault 已锁定
ERR Vault 已锁定，请重新解锁
ERR Vault 已锁定，请重新解锁
ERR Vault 已锁定，请重新解锁" invoke "$v" <<< "$(chat ollama)
{\"command\":\"sync_status\"}
$poll
{\"command\":\"transcribe_voice\",\"args\":{\"wavBase64\":\"$long\",\"language\":\"zh\"}}
{\"command\":\"prepare_voice_model\"}"
check_true "no request reached the double" "$([[ $(requests) == "[]" ]]; echo $?)" "$(requests)"

unlock='{"command":"unlock_vault","args":{'"$pw"'}}'
check "only the five bytes local are the program's runtime; other kinds warm at once" "$web
OK null
ERR 模型配置无效
ERR 模型配置无效
OK null
ERR 默认模型尚未准备，请在设置中点击下载并准备" invoke "$v" <<< "$unlock
$(chat Local)
$(chat 'local ')
{\"command\":\"warm_local_model\",\"args\":{\"config\":$(config ollama)}}
$(chat local)"
check_true "still no request" "$([[ $(requests) == "[]" ]]; echo $?)" "$(requests)"

# ---------------------------------------------------------------- speech and sync, unlocked

check "speech on this build" "$web
OK null
OK {\"supported\":false,\"ready\":false,\"model\":\"Whisper Small Q5_1\",\"prerequisite\":null}
ERR 请先在设置中下载并准备语音模型
ERR 录音超过 60 秒
ERR 录音编码无效
ERR 录音编码无效
ERR 一键语音目前支持 Windows x64 桌面版
OK null" invoke "$v" <<< "$unlock
{\"command\":\"voice_status\"}
{\"command\":\"transcribe_voice\",\"args\":{\"wavBase64\":\"$recording\",\"language\":\"zh\"}}
{\"command\":\"transcribe_voice\",\"args\":{\"wavBase64\":\"$long\",\"language\":\"zh\"}}
{\"command\":\"transcribe_voice\",\"args\":{\"wavBase64\":\"${recording:0:76}\\n${recording:76}\",\"language\":\"zh\"}}
{\"command\":\"transcribe_voice\",\"args\":{\"wavBase64\":\"${recording:0:10}_${recording:11}\",\"language\":\"zh\"}}
{\"command\":\"prepare_voice_model\"}
{\"command\":\"cancel_voice_transcription\"}"

check "sync without settings" "$web
OK null
OK {\"configured\":false,\"kind\":\"webdav\",\"url\":\"\",\"username\":\"\",\"automatic\":false,\"lastSync\":null,\"conflicts\":[]}
OK {\"configured\":false,\"kind\":\"webdav\",\"url\":\"\",\"username\":\"\",\"automatic\":false,\"lastSync\":null,\"conflicts\":[]}
ERR 请先配置 WebDAV
ERR 请输入 WebDAV 应用密码" invoke "$v" <<< "$unlock
{\"command\":\"sync_status\"}
{\"command\":\"sync_run\"}
{\"command\":\"sync_adopt\",\"args\":{$pw}}
{\"command\":\"sync_configure\",\"args\":{\"config\":{\"url\":\"http://127.0.0.1:9/v.json\",\"username\":\"\",\"password\":\"\",\"automatic\":false}}}"

finish "background"
