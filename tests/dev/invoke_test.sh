#!/usr/bin/env bash
# Checks the desktop command table from outside through `vellamor-dev
# invoke`: one process per transcript over a real data directory, as the
# page in the window would call the commands.
# Usage: invoke_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

pw='"password":"correct horse battery staple"'
web='EFFECT web server 127.0.0.1:5011 http://localhost:5011'
fresh='{"exists":false,"unlocked":false,"entityCount":0,"bridgeError":null,"deviceUnlockEnabled":false,"idleMinutes":0}'
# The files of a directory with their checksums: the vault "byte for byte".
digest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# ---------------------------------------------------------------- start-up

d="$tmp/first/share/org.drumel.nivar"
out=$(umask 022; "$dev" invoke "$d" --cheap <<< '{"command":"vault_status"}')
check_true "an empty data directory" "$([[ "$out" == "$web"$'\n'"OK $fresh" ]]; echo $?)" "$out"
check_true "the data directory and its new parents are private under umask 022" \
  "$([[ $(stat -c %a "$d") == 700 && $(stat -c %a "$tmp/first/share") == 700 && $(stat -c %a "$tmp/first") == 700 ]]; echo $?)"

: > "$tmp/file"
check_fails "a file in place of the data directory" "Not a directory" invoke "$tmp/file" <<< '{"command":"vault_status"}'
out=$("$dev" invoke "$tmp/file" <<< '{"command":"vault_status"}' 2>/dev/null)
check_true "no web server after a failed start-up" "$([[ -z "$out" ]]; echo $?)" "$out"

check "a web server that cannot start" "Local web: 端口已占用"$'\n'"$web"$'\n'"OK $fresh"$'\n'"ERR 网页端口不可用，请检查 5011 是否已占用" \
  invoke "$tmp/w" --web-fails=端口已占用 <<< '{"command":"vault_status"}
{"command":"web_open"}'
check_match "web_open hands over the token in the fragment" \
  "^$web"$'\n''EFFECT open http://localhost:5011/#access=[0-9a-f]{64} wait'$'\n''OK null$' invoke "$tmp/w2" <<< '{"command":"web_open"}'

# ---------------------------------------------------------------- the vault's life

v="$tmp/v"
check "a short password, then create, lock and a wrong password" "$web
ERR 主密码至少 12 个字符
OK null
OK null
ERR 认证失败：密码错误或数据被篡改
OK {\"exists\":true,\"unlocked\":false,\"entityCount\":0,\"bridgeError\":null,\"deviceUnlockEnabled\":false,\"idleMinutes\":0}" \
  invoke "$v" --cheap <<< '{"command":"initialize_vault","args":{"password":"elevenchars"}}
{"command":"initialize_vault","args":{'"$pw"'}}
{"command":"lock_vault"}
{"command":"unlock_vault","args":{"password":"correct horse battery stapler"}}
{"command":"vault_status"}'

check "the idle lock wipes the key at the status poll" "$web
OK null
OK null
OK {\"exists\":true,\"unlocked\":true,\"entityCount\":0,\"bridgeError\":null,\"deviceUnlockEnabled\":false,\"idleMinutes\":5}
OK {\"exists\":true,\"unlocked\":false,\"entityCount\":0,\"bridgeError\":null,\"deviceUnlockEnabled\":false,\"idleMinutes\":5}
ERR Vault 已锁定" \
  invoke "$v" <<< '{"command":"unlock_vault","args":{'"$pw"'}}
{"command":"set_idle_minutes","args":{"minutes":5}}
{"advanceIdleSeconds":299}
{"command":"vault_status"}
{"advanceIdleSeconds":1}
{"command":"vault_status"}
{"command":"load_snapshot"}'

# The redacted export fed back to the preview: every id is new.
stamp='2024-01-01T00:00:00+00:00'
entity() { printf '{"id":"%s","name":"%s","templateId":null,"category":"Service","status":"ACTIVE","privacy":"PUBLIC","tags":[],"fields":[],"createdAt":"%s","updatedAt":"%s"}' "$1" "$2" "$stamp" "$stamp"; }
memory='{"revision":0,"entities":['"$(entity e-a Alpha),$(entity e-b Beta)"'],"relations":[{"id":"r1","sourceId":"e-a","type":"DEPENDS_ON","targetId":"e-b","privacy":"PRIVATE","createdAt":"'"$stamp"'"}],"events":[]}'
e="$tmp/e"
exported=$("$dev" invoke "$e" --cheap <<< '{"command":"initialize_vault","args":{'"$pw"'}}
{"command":"save_snapshot","args":{"snapshot":'"$memory"'}}
{"command":"export_redacted","args":{"maskPrivate":false}}' | tail -n 1)
check_true "the export is indented text" "$([[ "$exported" == 'OK "{\n  \"format\": \"pemko-nivar\",\n'* ]]; echo $?)" "$exported"
check "the export previews without duplicates" "$web
OK null
OK {\"entityCount\":2,\"relationCount\":1,\"eventCount\":0,\"duplicateEntityCount\":0,\"duplicateRelationCount\":0,\"duplicateEventCount\":0}" \
  invoke "$e" <<< '{"command":"unlock_vault","args":{'"$pw"'}}
{"command":"preview_nivar_json","args":{"text":'"${exported#OK }"'}}'

# ---------------------------------------------------------------- the decoders through real commands

args_error() { printf '命令 set_idle_minutes 的参数 minutes 无效：%s' "$1"; }
check "set_idle_minutes refuses what is not a u32" "$web
OK null
ERR $(args_error 'invalid value: integer `-1`, expected u32')
ERR $(args_error 'invalid value: integer `4294967296`, expected u32')
ERR $(args_error 'invalid type: floating point `5.5`, expected u32')
ERR $(args_error 'invalid type: floating point `5.0`, expected u32')
ERR $(args_error 'invalid type: string "5", expected u32')
ERR $(args_error '缺少必需的参数')
ERR 自动锁定时间无效
ERR 命令 vault_status  不存在
OK null" \
  invoke "$e" <<< '{"command":"unlock_vault","args":{'"$pw"'}}
{"command":"set_idle_minutes","args":{"minutes":-1}}
{"command":"set_idle_minutes","args":{"minutes":4294967296}}
{"command":"set_idle_minutes","args":{"minutes":5.5}}
{"command":"set_idle_minutes","args":{"minutes":5e0}}
{"command":"set_idle_minutes","args":{"minutes":"5"}}
{"command":"set_idle_minutes","args":{}}
{"command":"set_idle_minutes","args":{"minutes":7}}
{"command":"vault_status "}
{"command":"set_idle_minutes","args":{"minutes":0,"other":true}}'

# ---------------------------------------------------------------- captures

c="$tmp/c"
"$dev" invoke "$c" --cheap <<< '{"command":"initialize_vault","args":{'"$pw"'}}' > /dev/null
before=$(digest "$c")
repeat() { local s=""; for ((i = 0; i < $2; i++)); do s+="$1"; done; printf '%s' "$s"; }
long=$(repeat 记 10001)
padded="$(repeat ' ' 10)$(repeat 记 9990)$(repeat ' ' 10)"
check "refused captures" "$web
OK null
ERR 请输入 1–10000 字的记忆
ERR 请输入 1–10000 字的记忆
ERR 检测到凭据，请改用 Vaultwarden 引用
ERR 输入来源无效" \
  invoke "$c" <<< '{"command":"unlock_vault","args":{'"$pw"'}}
{"command":"begin_text_capture","args":{"text":"'"$long"'"}}
{"command":"begin_text_capture","args":{"text":"'"$padded"'"}}
{"command":"begin_text_capture","args":{"text":"ghp_0123456789","inputType":"Text"}}
{"command":"begin_text_capture","args":{"text":"x","inputType":"Text"}}'
check_true "refused commands leave the vault byte for byte" "$([[ "$(digest "$c")" == "$before" ]]; echo $?)"
check_match "10,000 CJK characters are taken" '"revision":1' \
  invoke "$c" <<< '{"command":"unlock_vault","args":{'"$pw"'}}
{"command":"begin_text_capture","args":{"text":"'"$(repeat 记 10000)"'"}}'

check "a locked vault reads no clipboard" "$web
ERR Vault 已锁定，请重新解锁" invoke "$c" --clipboard=剪贴板文字 <<< '{"command":"read_capture_clipboard"}'
check "an unlocked vault reads it, trimmed" "$web
OK null
EFFECT clipboard read
OK \"剪贴板文字\"" invoke "$c" '--clipboard= 剪贴板文字 ' <<< '{"command":"unlock_vault","args":{'"$pw"'}}
{"command":"read_capture_clipboard"}'

# ---------------------------------------------------------------- model commands without a model server

local_config='{"kind":"local","baseUrl":"http://127.0.0.1:11435","model":"qwen3.5:4b-q4_K_M","apiKey":"","responseFormat":"json_object"}'
ollama_config='{"kind":"ollama","baseUrl":"http://127.0.0.1:9","model":"m","apiKey":"","responseFormat":"json_object"}'
check "model commands: a locked vault first, no runtime program here, other kinds warm at once" "$web
ERR Vault 已锁定，请重新解锁
OK false
OK null
ERR 默认模型尚未准备，请在设置中点击下载并准备
OK null
ERR 一键本地运行时目前支持 Windows x64；其他平台请在设置中使用现有 Ollama" \
  invoke "$c" <<< '{"command":"ai_chat","args":{"request":{"config":'"$local_config"',"messages":[{"role":"user","content":"x"}],"schema":{}}}}
{"command":"ai_health","args":{"config":'"$local_config"'}}
{"command":"unlock_vault","args":{'"$pw"'}}
{"command":"ai_chat","args":{"request":{"config":'"$local_config"',"messages":[{"role":"user","content":"x"}],"schema":{}}}}
{"command":"warm_local_model","args":{"config":'"$ollama_config"'}}
{"command":"prepare_local_model"}'

# ---------------------------------------------------------------- the road of one capture

r="$tmp/r"
unlock='{"command":"unlock_vault","args":{'"$pw"'}}'
captured=$("$dev" invoke "$r" --cheap <<< '{"command":"initialize_vault","args":{'"$pw"'}}
{"command":"begin_text_capture","args":{"text":"新建 Beta 服务"}}')
capture_id=$(grep -o '"captures":\[{"id":"[^"]*"' <<< "$captured" | sed 's/.*"id":"//; s/"$//')
proposal='{"entitiesToCreate":[{"ref":"beta","name":"Beta","type":"Service","status":"ACTIVE","attributes":{},"notes":"","evidence":"新建 Beta 服务"}],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]}'
stage='{"command":"stage_proposal","args":{"captureId":"'"$capture_id"'","content":'"$proposal"',"provider":"qwen"}}'
staged=$("$dev" invoke "$r" <<< "$unlock
$stage
$stage" | tail -n 1)
check_true "staging twice leaves one pending and one dismissed" \
  "$([[ $(grep -o '"status":"DISMISSED","content"' <<< "$staged" | wc -l) == 1 && $(grep -o '"status":"PENDING","content"' <<< "$staged" | wc -l) == 1 ]]; echo $?)" "$staged"
proposal_id=$(grep -o '{"id":"[^"]*","captureId"' <<< "$staged" | tail -n 1 | sed 's/{"id":"//; s/".*//')
confirm='{"command":"confirm_proposal","args":{"proposalId":"'"$proposal_id"'","content":'"$proposal"'}}'
road=$("$dev" invoke "$r" <<< "$unlock
$confirm
$confirm
{\"command\":\"begin_text_capture\",\"args\":{\"text\":\"另记一笔\"}}" | grep -o '^OK {"revision":[0-9]*' | tr '\n' ' ')
check_true "confirm twice keeps the revision" "$([[ "$road" == 'OK {"revision":4 OK {"revision":4 OK {"revision":5 ' ]]; echo $?)" "$road"
before=$(digest "$r")
check "undo after another save" "$web
OK null
ERR 记忆库已有新的操作，不能覆盖后续变更；请用新提案修正" invoke "$r" <<< "$unlock
{\"command\":\"undo_proposal\",\"args\":{\"proposalId\":\"$proposal_id\"}}"
check_true "the refused undo left the vault byte for byte" "$([[ "$(digest "$r")" == "$before" ]]; echo $?)"

finish "invoke"
