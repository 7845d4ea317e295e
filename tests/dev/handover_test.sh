#!/usr/bin/env bash
# Checks the vault's sync hand-over, cloud session, device unlock and website
# account capture from outside through `vellamor-dev handover`: every call
# is a new process on a vault directory.
# Usage: handover_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

pw='{"password":"correct horse battery"}'
with() {  # with KEY JSON: the password and one more member
  printf '{"password":"correct horse battery","%s":%s}' "$1" "$2"
}
stamp='2024-01-01T00:00:00+00:00'
identity() {  # identity ID CATEGORY
  printf '{"id":"%s","name":"Me","templateId":null,"category":"%s","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":"%s","updatedAt":"%s"}' \
    "$1" "$2" "$stamp" "$stamp"
}
identities() {  # identities REVISION
  printf '{"revision":%s,"entities":[%s,%s],"relations":[],"events":[]}' "$1" "$(identity e-mail Email)" "$(identity e-id Identity)"
}
request() {  # request TITLE URL IDENTITY
  with request "$(printf '{"title":"%s","url":"%s","identityId":"%s"}' "$1" "$2" "$3")"
}
revision() { "$dev" vault load "$1" <<< "$pw" | sed -E 's/^\{"revision":([0-9]+),.*/\1/'; }

a="$tmp/a"
check "create" "null" vault create "$a" --cheap <<< "$pw"
check_match "the identities" '^\{"revision":1,' vault save "$a" <<< "$(with snapshot "$(identities 0)")"

# ---------------------------------------------------------------- website account capture

uuid='[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'
capture_id() {  # capture_id TITLE URL IDENTITY: the entity id, or the message
  "$dev" handover capture "$a" <<< "$(request "$1" "$2" "$3")" 2>&1 | sed -E 's/^\{"entityId":"([^"]*)".*/\1/'
}
first=$(capture_id "Example" "HTTPS://Example.COM:443/a?b#c" e-mail)
check_true "a capture adds an account" "$([[ $first =~ ^$uuid$ && $(revision "$a") == 2 ]]; echo $?)" "$first"
check_match "its origin, entity and relation" \
  "\"id\":\"$first\",\"name\":\"Example\",\"templateId\":\"website-account\",\"category\":\"Website Account\",\"status\":\"ACTIVE\",\"privacy\":\"PRIVATE\",\"tags\":\\[\"captured\"\\],\"fields\":\\[\\{\"id\":\"$uuid\",\"entityId\":\"$first\",\"key\":\"origin\",\"valueType\":\"url\",\"value\":\"https://example.com\",\"privacy\":\"PRIVATE\",\"searchable\":true\\}\\].*\"relations\":\\[\\{\"id\":\"$uuid\",\"sourceId\":\"$first\",\"type\":\"REGISTERED_WITH\",\"targetId\":\"e-mail\"" \
  vault load "$a" <<< "$pw"
same=$(capture_id "Other title" "https://example.com/x" e-mail)
check_true "the same origin is the same account, saved once" "$([[ $same == "$first" && $(revision "$a") == 2 ]]; echo $?)" "$same"
plain=$(capture_id "Example" "http://example.com" e-mail)
check_true "http is another origin" "$([[ $plain =~ ^$uuid$ && $plain != "$first" && $(revision "$a") == 3 ]]; echo $?)" "$plain"
idn=$(capture_id "" "https://user:pw@例子.测试/" e-mail)
check_match "an internationalised name is stored in its ASCII form, as the name too" \
  "\"id\":\"$idn\",\"name\":\"xn--fsqu00a.xn--0zwm56d\",.*\"value\":\"https://xn--fsqu00a.xn--0zwm56d\"" vault load "$a" <<< "$pw"
check_true "no credentials are stored" "$(! "$dev" vault load "$a" <<< "$pw" | grep -q 'user\|pw@\|例子'; echo $?)"
check_match "an Identity authenticates the account" "\"targetId\":\"e-id\"" \
  handover capture "$a" <<< "$(request "Example" "https://example.com" e-id)"
check_fails "an FTP address" "仅接受 http/https 网页" handover capture "$a" <<< "$(request t "ftp://x" e-mail)"
check_fails "no URL" "网页 URL 无效" handover capture "$a" <<< "$(request t "not a url" e-mail)"
check_fails "no such identity" "选择的身份不存在或未启用" handover capture "$a" <<< "$(request t "https://x.example" nobody)"
check_fails "a title of 2,001 bytes" "捕获内容过长" handover capture "$a" <<< "$(request "$(printf 't%.0s' {1..2001})" "https://x.example" e-mail)"
check_true "refused captures store nothing" "$([[ $(revision "$a") == 5 ]]; echo $?)"

# ---------------------------------------------------------------- cloud session

token="session-token-0123456789-abcdef"
session="{\"token\":\"$token\",\"email\":\"me@example.com\",\"expiresAt\":1700000000000}"
check "no session yet" "null" handover cloud-session "$a" <<< "$pw"
check "store a session" "null" handover set-cloud-session "$a" <<< "$(with session "$session")"
check "it is stored" "$session" handover cloud-session "$a" <<< "$pw"
check_true "as a new revision" "$([[ $(revision "$a") == 6 ]]; echo $?)"
check_fails "a damaged session" "云会话损坏，请重新登录" \
  handover set-cloud-session "$a" <<< "$(with session '{"token":"short","email":"","expiresAt":1}')"
check_true "changes nothing" "$([[ $(revision "$a") == 6 ]]; echo $?)"
loaded=$("$dev" vault load "$a" <<< "$pw")
check_true "the snapshot's JSON never shows it" "$([[ $loaded != *"$token"* && $loaded != *loudSession* ]]; echo $?)"
check_match "a save" '"revision":7,' vault save "$a" <<< "$(with snapshot "$loaded")"
check "keeps it" "$session" handover cloud-session "$a" <<< "$pw"

# ---------------------------------------------------------------- sync hand-over

portable=$(identities 0)
"$dev" handover sync-backup "$a" <<< "$(with snapshot "$portable")" > "$tmp/payload.json"
check_true "a payload" $?
check_true "is a Backup document" \
  "$([[ "$(cat "$tmp/payload.json")" =~ ^\{\"format\":\"pemko-nivar-backup\",\"version\":1,\"meta\":\{.*\"records\":\[.*\]\}$ ]]; echo $?)"
check "decodes to the snapshot it was made of" "$portable" handover decode-sync "$a" "$tmp/payload.json" <<< "$pw"
check_true "and leaks nothing in clear" "$(! grep -q 'Website Account\|e-mail\|correct horse' "$tmp/payload.json"; echo $?)"

sed 's/"version":1/"version":2/' "$tmp/payload.json" > "$tmp/v2.json"
sed 's/"iterations":1,/"iterations":2,/' "$tmp/payload.json" > "$tmp/kdf.json"
sed 's/"wrappedKey":{"id":"key"/"wrappedKey":{"id":"other"/' "$tmp/payload.json" > "$tmp/key-id.json"
printf 'not a backup' > "$tmp/garbage.json"
check "create another vault" "null" vault create "$tmp/b" --cheap <<< "$pw"
"$dev" handover sync-backup "$tmp/b" <<< "$(with snapshot "$portable")" > "$tmp/other.json"
check_fails "garbage" "远端不是澄页加密备份" handover decode-sync "$a" "$tmp/garbage.json" <<< "$pw"
check_fails "garbage on a locked vault" "远端不是澄页加密备份" handover decode-sync "$a" "$tmp/garbage.json" --locked
check_fails "version 2" "远端备份版本不支持" handover decode-sync "$a" "$tmp/v2.json" <<< "$pw"
check_fails "a payload on a locked vault" "Vault 已锁定" handover decode-sync "$a" "$tmp/payload.json" --locked
check_fails "another vault" "REMOTE_VAULT_DIFFERENT" handover decode-sync "$a" "$tmp/other.json" <<< "$pw"
check_fails "a changed KDF" "远端库头已更改，已停止同步" handover decode-sync "$a" "$tmp/kdf.json" <<< "$pw"
check "a wrapped key differing only in its id" "$portable" handover decode-sync "$a" "$tmp/key-id.json" <<< "$pw"

check "conflict copies" "null" handover preserve-sync "$a" "$tmp/garbage.json" <<< "$pw"
check "twice" "null" handover preserve-sync "$a" "$tmp/payload.json" <<< "$pw"
pairs=0
for local_copy in "$a"/sync-conflicts/*-local.json; do
  name=$(basename "$local_copy" -local.json)
  [[ $name =~ ^$uuid$ && -f "$a/sync-conflicts/$name-remote.json" ]] && pairs=$((pairs + 1))
  if cmp -s "$a/sync-conflicts/$name-remote.json" "$tmp/garbage.json" || cmp -s "$a/sync-conflicts/$name-remote.json" "$tmp/payload.json"; then
    pairs=$((pairs + 1))
  fi
done
check_true "two pairs, each remote copy byte-identical" "$([[ $pairs == 4 && $(ls "$a/sync-conflicts" | wc -l) == 4 ]]; echo $?)" "$pairs"
cp "$(ls "$a"/sync-conflicts/*-local.json | head -1)" "$tmp/local-copy.json"
check_match "a local copy restores" '^\{"revision":7,' vault restore "$tmp/restored" "$tmp/local-copy.json" <<< "$pw"

merged=$(printf '{"revision":99,"entities":[%s],"relations":[],"events":[],"aiConfig":{"kind":"ollama","baseUrl":"http://127.0.0.1:11434","model":"m","apiKey":"","responseFormat":"json_object"}}' "$(identity e-mail Email)")
check "a merge is stored as the next revision without the incoming model" \
  "$(printf '{"revision":8,"entities":[%s],"relations":[],"events":[]}' "$(identity e-mail Email)")" \
  handover apply-sync "$a" <<< "$(with snapshot "$merged")"
check "and keeps the cloud session" "$session" handover cloud-session "$a" <<< "$pw"
check_fails "an older page's save is refused" "数据已在插件或其他入口更新；请刷新后重试" \
  vault save "$a" <<< "$(with snapshot "$loaded")"

# ---------------------------------------------------------------- device unlock

device="$a/nivar.device-unlock.dpapi"
check "device unlock is off" "false" handover device-unlock-enabled "$a"
check_fails "turning it on" "设备解锁仅支持 Windows" handover set-device-unlock "$a" on <<< "$pw"
check_true "writes nothing" "$([[ ! -e "$device" ]] && ! ls -A "$a" | grep -q '^\.tmp'; echo $?)"
check_fails "unlocking from the device while off" "这台电脑尚未开启自动解锁" handover unlock-device "$a"
head -c 16384 /dev/zero > "$device"
check "a file means on" "true" handover device-unlock-enabled "$a"
check_fails "16,384 bytes are read" "设备解锁仅支持 Windows" handover unlock-device "$a"
head -c 16385 /dev/zero > "$device"
check_fails "16,385 bytes are not" "设备解锁文件损坏" handover unlock-device "$a"
check "turning it off" "null" handover set-device-unlock "$a" off <<< "$pw"
check_true "deletes the file" "$([[ ! -e "$device" ]]; echo $?)"
check "forgetting the device twice" "null" handover forget-device "$a"
check "needs no vault at all" "null" handover forget-device "$tmp/none"
check_fails "no vault" "尚未创建 Vault" handover unlock-device "$tmp/none"
mkdir "$device"
check "a directory is not on" "false" handover device-unlock-enabled "$a"

finish handover
