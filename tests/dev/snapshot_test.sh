#!/usr/bin/env bash
# Checks the snapshot, model configuration, cloud session and capture request
# subcommands of vellamor-dev from outside.
# Usage: snapshot_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

t='2024-05-01T08:00:00+00:00'
entities='[{"id":"e-mail","name":"工作邮箱","category":"Email","createdAt":"'$t'","updatedAt":"'$t'","fields":[{"id":"f1","entityId":"e-mail","key":"provider","valueType":"text","value":"Fastmail"}]},{"id":"e-site","name":"Shop","createdAt":"'$t'","updatedAt":"'$t'"}]'
relations='[{"id":"r1","sourceId":"e-site","type":"REGISTERED_WITH","targetId":"e-mail","createdAt":"'$t'"}]'
events='[{"id":"v1","entityId":"e-site","type":"RENEWAL","dueAt":"2026-08","duePrecision":"month","status":"UPCOMING"}]'
valid='{"entities":'$entities',"relations":'$relations',"events":'$events'}'

check "valid snapshot" 'ok' validate <<< "$valid"
check "valid snapshot in array form" 'ok' validate <<< "[3,$entities,$relations,$events]"
check_fails "relation to itself" '不支持实体关联自身' validate \
  <<< '{"entities":'$entities',"relations":[{"id":"r1","sourceId":"e-mail","type":"USES","targetId":"e-mail","createdAt":"'$t'"}],"events":[]}'
check_fails "credential word as a field key" '凭据请保存在 Vaultwarden；Nivar 仅接受引用' validate \
  <<< '{"entities":[{"id":"e1","name":"n","createdAt":"'$t'","updatedAt":"'$t'","fields":[{"id":"f1","entityId":"e1","key":"API-Key","valueType":"text","value":"x"}]}],"relations":[],"events":[]}'
check_fails "undated upcoming event" '即将到期事件需要明确日期；未知日期请标记 UNKNOWN' validate \
  <<< '{"entities":'$entities',"relations":[],"events":[{"id":"v1","entityId":"e-mail","type":"EXPIRY","status":"UPCOMING"}]}'
check_fails "bad model configuration" '远程模型需使用 HTTPS；本机模型可使用 HTTP' validate \
  <<< '{"entities":[],"relations":[],"events":[],"aiConfig":{"kind":"ollama","baseUrl":"http://192.168.1.2:11434","model":"m","apiKey":"","responseFormat":"prompt"}}'
check_fails "cloudSession is no snapshot key" \
  'unknown field `cloudSession`, expected one of `revision`, `entities`, `relations`, `events`, `captures`, `proposals`, `aiConfig` at line 1 column 57' \
  validate \
  <<< '{"entities":[],"relations":[],"events":[],"cloudSession":null}'
check "valid cloud session beside the snapshot" 'ok' validate \
  <<< '{"snapshot":'"$valid"',"cloudSession":{"token":"0123456789abcdefghij","email":"","expiresAt":1}}'
check_fails "cloud session with a short token" '云会话损坏，请重新登录' validate \
  <<< '{"snapshot":'"$valid"',"cloudSession":{"token":"0123456789","email":"","expiresAt":1}}'

default=$("$dev" aiconfig-default < /dev/null)
check "default configuration" \
  '{"kind":"local","baseUrl":"http://127.0.0.1:11435","model":"qwen3.5:4b-q4_K_M","apiKey":"","responseFormat":"json_object"}' \
  aiconfig-default < /dev/null
check "default configuration validates" 'ok' aiconfig-validate <<< "$default"
check_fails "local on localhost" 'Nivar Local 使用固定本机地址和已支持的小模型' aiconfig-validate \
  <<< '{"kind":"local","baseUrl":"http://localhost:11435","model":"qwen3.5:4b-q4_K_M","apiKey":"","responseFormat":"json_object"}'

check "session valid" 'ok' session-validate <<< '["0123456789abcdefghij","me@example.com",1]'
check_fails "session token with U+0085" '云会话损坏，请重新登录' session-validate \
  <<< '{"token":"0123456789abcdefghij\u0085","email":"","expiresAt":1}'

check "capture request without favicon" '{"title":"Shop","url":"https://shop.example","favicon":null,"identityId":"e1"}' \
  read CaptureRequest --via-value <<< '{"title":"Shop","url":"https://shop.example","identityId":"e1"}'
check "snapshot read drops empty lists" '{"revision":0,"entities":[],"relations":[],"events":[]}' \
  read Snapshot <<< '{"entities":[],"relations":[],"events":[],"captures":[],"aiConfig":null}'

finish snapshot
