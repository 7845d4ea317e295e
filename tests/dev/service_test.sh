#!/usr/bin/env bash
# Checks the vault service from outside through `vellamor-dev vault`: every
# call is a new process on a vault directory, so what one process saved is
# what the next one unlocks and loads.
# Usage: service_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

pw='{"password":"correct horse battery"}'
wrong='{"password":"correct horse batterz"}'
field_value='field-value-owner-40917'
stamp='2024-01-01T00:00:00+00:00'
entity() {  # entity ID NAME
  printf '{"id":"%s","name":"%s","templateId":null,"category":"Service","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":"%s","updatedAt":"%s"}' \
    "$1" "$2" "$stamp" "$stamp"
}
# Written as the harness writes it back, defaults included.
mail="{\"id\":\"e-mail\",\"name\":\"Mail\",\"templateId\":null,\"category\":\"Mail\",\"status\":\"ACTIVE\",\"privacy\":\"PRIVATE\",\"tags\":[],\"fields\":[{\"id\":\"f1\",\"entityId\":\"e-mail\",\"key\":\"owner\",\"valueType\":\"text\",\"value\":\"$field_value\",\"privacy\":\"PRIVATE\",\"searchable\":false}],\"createdAt\":\"$stamp\",\"updatedAt\":\"$stamp\"}"
one_entity() {  # one_entity REVISION: a memory of one entity
  printf '{"revision":%s,"entities":[%s],"relations":[],"events":[]}' "$1" "$mail"
}
linked() {  # linked REVISION: two entities and a relation between them
  printf '{"revision":%s,"entities":[%s,%s],"relations":[{"id":"r1","sourceId":"e-account","type":"REGISTERED_WITH","targetId":"e-mail","privacy":"PRIVATE","createdAt":"%s"}],"events":[]}' \
    "$1" "$(entity e-account Account)" "$mail" "$stamp"
}
save_input() {  # save_input SNAPSHOT [UNLINK-IDS]
  printf '{"password":"correct horse battery","snapshot":%s,"unlinkIds":%s}' "$1" "${2:-[]}"
}
no_tmp_files() { ! ls -A "$1" | grep -q '^\.tmp'; }

# ---------------------------------------------------------------- create and unlock

a="$tmp/a"
check "create" "null" vault create "$a" --cheap <<< "$pw"
check_true "the database is private" "$([[ $(stat -c %a "$a/nivar.sqlite") == 600 && $(stat -c %a "$a") == 700 ]]; echo $?)"
check_fails "create again" "本地 Vault 已存在" vault create "$a" --cheap <<< "$pw"
check_fails "a short password" "主密码至少 12 个字符" vault create "$tmp/short" --cheap <<< '{"password":"elevenchars"}'
check_true "a refused creation leaves nothing" "$([[ ! -e "$tmp/short/nivar.sqlite" ]]; echo $?)"
check "a new vault is the empty snapshot" \
  '{"idleMinutes":0,"snapshot":{"revision":0,"entities":[],"relations":[],"events":[]}}' vault unlock "$a" <<< "$pw"
check_fails "a wrong password" "认证失败：密码错误或数据被篡改" vault unlock "$a" <<< "$wrong"
check_fails "a wrong password cannot load" "认证失败：密码错误或数据被篡改" vault load "$a" <<< "$wrong"
check_fails "no vault" "尚未创建 Vault" vault unlock "$tmp/none" <<< "$pw"

# ---------------------------------------------------------------- save and load

check "save from revision 0" "$(one_entity 1)" vault save "$a" <<< "$(save_input "$(one_entity 0)")"
check "a new process loads what another saved" "$(one_entity 1)" vault load "$a" <<< "$pw"
check "and unlocks to it" "{\"idleMinutes\":0,\"snapshot\":$(one_entity 1)}" vault unlock "$a" <<< "$pw"
before=$(cksum < "$a/nivar.sqlite")
check_fails "the same save again" "数据已在插件或其他入口更新；请刷新后重试" \
  vault save "$a" <<< "$(save_input "$(one_entity 0)")"
check_fails "a revision ahead" "数据已在插件或其他入口更新；请刷新后重试" \
  vault save "$a" <<< "$(save_input "$(one_entity 2)")"
check_true "a refused save leaves the database byte-identical" "$([[ "$(cksum < "$a/nivar.sqlite")" == "$before" ]]; echo $?)"
check_fails "an invalid snapshot" "关系引用了不存在的实体" \
  vault save "$a" <<< "$(save_input "$(linked 1 | sed 's/"targetId":"e-mail"/"targetId":"nobody"/')")"

check_match "save a relation" '"revision":2,' vault save "$a" <<< "$(save_input "$(linked 1)")"
check_fails "removing a linked entity" "实体仍有关系；需要明确确认解除关系后删除" \
  vault save "$a" <<< "$(save_input "$(one_entity 2)")"
check_fails "confirming the other end" "实体仍有关系；需要明确确认解除关系后删除" \
  vault save "$a" <<< "$(save_input "$(one_entity 2)" '["e-mail"]')"
check "removing it with its id in unlinkIds" "$(one_entity 3)" \
  vault save "$a" <<< "$(save_input "$(one_entity 2)" '["e-account"]')"

# A request read from a file, as a whole memory is handed to a one-shot
# save: read whole, larger than any one block, from where the file stands.
many() {  # many REVISION COUNT: the mail entity and COUNT more
  local list="$mail" i
  for ((i = 0; i < $2; i++)); do list+=",$(entity "e-$i" "Entity $i")"; done
  printf '{"revision":%s,"entities":[%s],"relations":[],"events":[]}' "$1" "$list"
}
save_input "$(many 3 600)" > "$tmp/request.json"
check "a large request from a file" "$(many 4 600)" vault save "$a" < "$tmp/request.json"
{ printf 'skipped:'; save_input "$(many 4 600)"; } > "$tmp/request.json"
out=$( { read -r -N 8 _; "$dev" vault save "$a"; } < "$tmp/request.json" 2>&1)
check_true "a request from where the file stands" "$([[ "$out" == "$(many 5 600)" ]]; echo $?)" "$out"
check "and saved as read" "$(many 5 600)" vault load "$a" <<< "$pw"
check "back to one entity" "$(one_entity 6)" vault save "$a" <<< "$(save_input "$(one_entity 5)")"

# Two processes save on top of the same revision at once: the writer lock
# makes the second one see the first one's revision, so exactly one wins.
revision=6
for round in 1 2 3 4 5 6 7 8 9 10; do
  input=$(save_input "$(one_entity $revision)")
  "$dev" vault save "$a" <<< "$input" > "$tmp/out1" 2> "$tmp/err1" & p1=$!
  "$dev" vault save "$a" <<< "$input" > "$tmp/out2" 2> "$tmp/err2" & p2=$!
  wait $p1; s1=$?
  wait $p2; s2=$?
  errors=$(cat "$tmp/err1" "$tmp/err2")
  check_true "concurrent saves, round $round: one wins, one is refused" \
    "$([[ $((s1 + s2)) -eq 1 && "$errors" == "数据已在插件或其他入口更新；请刷新后重试" ]]; echo $?)" "statuses $s1 $s2, $errors"
  revision=$((revision + 1))
done
check "no save was lost" "$(one_entity $revision)" vault load "$a" <<< "$pw"

# ---------------------------------------------------------------- idle-lock setting

check_fails "idle minutes 10" "自动锁定时间无效" vault set-idle "$a" 10 <<< "$pw"
check_fails "idle minutes with a wrong password" "认证失败：密码错误或数据被篡改" vault set-idle "$a" 5 <<< "$wrong"
check "idle minutes 15" "null" vault set-idle "$a" 15 <<< "$pw"
check_match "a new process applies them" '^\{"idleMinutes":15,' vault unlock "$a" <<< "$pw"
check_true "the setting is sealed beside the database" "$([[ -s "$a/nivar.lock-policy" && $(stat -c %a "$a/nivar.lock-policy") == 600 ]]; echo $?)"

# A non-empty directory where the setting belongs (CI runs as root, so no
# permission can block a file). Each process unlocks first, and unlocking
# reads the setting: it is reported unreadable, never taken for "no setting".
# (That a seal blocked this way answers "同步设置保存失败" is checked inside
# one process, in the unit tests.)
mkdir "$tmp/blocked"
check "blocked: create" "null" vault create "$tmp/blocked" --cheap <<< "$pw"
mkdir -p "$tmp/blocked/nivar.lock-policy/inside"
check_fails "unlock reports an unreadable setting" "同步设置读取失败" vault unlock "$tmp/blocked" <<< "$pw"
check_fails "and so does setting it" "同步设置读取失败" vault set-idle "$tmp/blocked" 5 <<< "$pw"
check_true "nothing leaves a temporary file" "$(no_tmp_files "$tmp/blocked" && no_tmp_files "$a"; echo $?)"

# ---------------------------------------------------------------- backup and restore

backup="$tmp/vellamor-encrypted-backup.json"
"$dev" vault backup "$a" <<< "$pw" > "$backup"
check_true "backup" $?
check_true "the backup is a Backup document" \
  "$([[ "$(cat "$backup")" =~ ^\{\"format\":\"pemko-nivar-backup\",\"version\":1,\"meta\":\{.*\"records\":\[.*\]\}$ ]]; echo $?)"
check "restore in a fresh directory" "$(one_entity $revision)" vault restore "$tmp/fresh" "$backup" <<< "$pw"
check "the restored vault unlocks with the backup's password" "{\"idleMinutes\":0,\"snapshot\":$(one_entity $revision)}" \
  vault unlock "$tmp/fresh" <<< "$pw"
check_true "no before-restore copy without a database" "$(! ls "$tmp/fresh" | grep -q before-restore; echo $?)"

b="$tmp/b"
check "another vault" "null" vault create "$b" --cheap <<< '{"password":"another password here"}'
check "its idle setting" "null" vault set-idle "$b" 30 <<< '{"password":"another password here"}'
printf 'protected' > "$b/nivar.device-unlock.dpapi"
cp "$b/nivar.sqlite" "$tmp/b-before.sqlite"
listing=$(ls -A "$b"; cksum "$b"/*)
check_fails "restore with a wrong password" "认证失败：密码错误或数据被篡改" vault restore "$b" "$backup" <<< "$wrong"
check_true "a wrong password changes no file and makes no copy" "$([[ "$(ls -A "$b"; cksum "$b"/*)" == "$listing" ]]; echo $?)"
check "restore over another vault" "$(one_entity $revision)" vault restore "$b" "$backup" <<< "$pw"
copy=$(ls "$b" | grep -E '^nivar\.before-restore-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.sqlite$')
# Copied through the database library, not byte for byte: the same vault.
check_true "the old database is kept" \
  "$([[ -n "$copy" && "$("$dev" store-read "$b/$copy" < /dev/null)" == "$("$dev" store-read "$tmp/b-before.sqlite" < /dev/null)" ]]; echo $?)" \
  "copy: $copy"
check_true "the old vault's settings are gone" \
  "$([[ ! -e "$b/nivar.lock-policy" && ! -e "$b/nivar.device-unlock.dpapi" ]]; echo $?)"
check "the restored vault loads" "$(one_entity $revision)" vault load "$b" <<< "$pw"

printf '%s' "$(sed 's/"version":1/"version":2/' "$backup")" > "$tmp/v2.json"
check_fails "version 2" "不支持的备份格式" vault restore "$tmp/c" "$tmp/v2.json" <<< "$pw"
printf '%s x' "$(cat "$backup")" > "$tmp/trailing.json"
check_fails "text after the document" "不是有效 Nivar 加密备份" vault restore "$tmp/c" "$tmp/trailing.json" <<< "$pw"
check_true "refused restores touch nothing" "$([[ ! -e "$tmp/c" ]]; echo $?)"

# ---------------------------------------------------------------- nothing in clear

leaks=0
for f in "$a/nivar.sqlite" "$a/nivar.lock-policy" "$backup"; do
  for secret in "correct horse battery" "$field_value" "REGISTERED_WITH"; do
    if grep -qF "$secret" "$f"; then leaks=1; echo "FAIL $f holds $secret" >&2; fi
  done
done
check_true "no password or plaintext in the database, the sealed file or the backup" $leaks

# ---------------------------------------------------------------- a vault replacing another

# A vault whose file has gone: every operation says so and makes nothing.
rm "$a/nivar.sqlite"
for action in unlock load backup; do
  check_fails "$action of a vanished file" "尚未创建 Vault" vault "$action" "$a" <<< "$pw"
done
check_true "a read of a vanished file creates nothing" "$([[ ! -e "$a/nivar.sqlite" ]]; echo $?)"

# An earlier vault's sealed setting would fail every unlock of a new one.
check "a new vault where one was" "null" vault create "$a" --cheap <<< '{"password":"a third password"}'
check_match "unlocks despite the old vault's leftovers" '^\{"idleMinutes":0,' vault unlock "$a" <<< '{"password":"a third password"}'

# ---------------------------------------------------------------- the real cost

check "create at the real cost" "null" vault create "$tmp/real" <<< "$pw"
check_match "a real vault unlocks" '^\{"idleMinutes":0,' vault unlock "$tmp/real" <<< "$pw"

finish service
