#!/usr/bin/env bash
# Checks the delete-intent tests and applying a proposal through vellamor-dev,
# as a user of its command line would.
# Usage: apply_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The intent tests.
check "plain delete" '{"deleteIntent":true,"removalIntent":true}' intent "删除旧服务器"
check "negated phrase" '{"deleteIntent":false,"removalIntent":false}' intent "不要删除旧服务器"
check "negated pair across a space" '{"deleteIntent":false,"removalIntent":false}' intent "旧服务器不 删除"
check "first clause asks" '{"deleteIntent":true,"removalIntent":true}' intent "删除旧服务器，不要删除新服务器"
check "typographic apostrophe" '{"deleteIntent":false,"removalIntent":false,"mentions":false}' intent "Don’t delete Alpha" "Alpha"
check "one word of the name" '{"deleteIntent":true,"removalIntent":true,"mentions":true}' intent "删除alpha" "Alpha 工作账号"
check "cancel a reminder" '{"deleteIntent":false,"removalIntent":true}' intent "取消续费提醒"
check_fails "no text" 'usage: intent <text> [name]' intent

stamp='"createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-01T00:00:00+00:00"'
old='{"id":"e1","name":"旧服务器","templateId":null,"category":"Server","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],'"$stamp"'}'
alpha='{"id":"e2","name":"Alpha 工作账号","templateId":null,"category":"Account","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],'"$stamp"'}'
vault='{"id":"e3","name":"Vault","templateId":null,"category":"Generic","status":"ACTIVE","privacy":"SECRET","tags":[],"fields":[],'"$stamp"'}'
hosts='{"id":"r1","sourceId":"e1","type":"HOSTS","targetId":"e2","note":null,"privacy":"PRIVATE","createdAt":"2026-01-01T00:00:00+00:00"}'
recovers='{"id":"r2","sourceId":"e2","type":"RECOVERS_WITH","targetId":"e3","note":null,"privacy":"PRIVATE","createdAt":"2026-01-01T00:00:00+00:00"}'
review='{"id":"v1","entityId":"e1","type":"REVIEW","dueAt":null,"recurrence":null,"policy":null,"status":"UNKNOWN","note":null}'
snapshot='{"revision":3,"entities":['"$old,$alpha,$vault"'],"relations":['"$hosts,$recovers"'],"events":['"$review"']}'
capture() { printf '{"id":"c1","rawText":"%s","inputType":"text","timestamp":"2026-01-01","status":"PENDING"}' "$1"; }
beta='{"ref":"beta","name":"Beta","type":"Service","status":"ACTIVE","attributes":{"plan":"pro"},"notes":"","evidence":"Beta 服务"}'
drop() { printf '{"id":"%s","expectedUpdatedAt":"2026-01-01T00:00:00+00:00","evidence":"%s"}' "$1" "$2"; }
proposal() { printf '{"entitiesToCreate":[%s],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[],"entitiesToDelete":[%s]}' "$1" "$2"; }

# Removing the old server takes its relation and its event along; the new
# service gets the fixed ids and time.
created='{"id":"new-1","name":"Beta","templateId":"service","category":"Service","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[{"id":"new-2","entityId":"new-1","key":"plan","valueType":"text","value":"pro","privacy":"PRIVATE","searchable":true}],'"$stamp"'}'
check "apply" '{"snapshot":{"revision":3,"entities":['"$alpha,$vault,$created"'],"relations":['"$recovers"'],"events":[]},"touchedIds":["e1","e2","new-1"]}' \
  apply --fixed <<< '{"snapshot":'"$snapshot"',"capture":'"$(capture "删除旧服务器，新建 Beta 服务")"',"proposal":'"$(proposal "$beta" "$(drop e1 删除旧服务器)")"'}'
check_fails "negated removal" '停用不等于删除；请明确说出要删除的记忆名称' \
  apply <<< '{"snapshot":'"$snapshot"',"capture":'"$(capture "不要删除旧服务器")"',"proposal":'"$(proposal "" "$(drop e1 旧服务器)")"'}'
check_fails "relation to a SECRET entity" '此删除涉及隐藏关联，请先手动处理，或选择停用保留' \
  apply <<< '{"snapshot":'"$snapshot"',"capture":'"$(capture "删除alpha")"',"proposal":'"$(proposal "" "$(drop e2 alpha)")"'}'
check_fails "evidence not quoted" '提案缺少原文依据' \
  apply <<< '{"snapshot":'"$snapshot"',"capture":'"$(capture "新建 beta 服务")"',"proposal":'"$(proposal "$beta" "")"'}'
check_fails "nothing to change" '提案没有可保存的记忆' \
  apply <<< '{"snapshot":'"$snapshot"',"capture":'"$(capture "x")"',"proposal":'"$(proposal "" "")"'}'
check_fails "no capture" 'missing field `capture` at line 1 column 194' \
  apply <<< '{"snapshot":{"entities":[],"relations":[],"events":[]},"proposal":'"$(proposal "" "")"'}'
check_fails "unknown option" 'unknown option --seed' apply --seed <<< '{}'

finish apply
