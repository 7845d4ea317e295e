#!/usr/bin/env bash
# Checks the sync settings, configuring and the remote file from outside
# through `vellamor-dev sync`, against a lighttpd WebDAV server this script
# starts on a loopback port and kills at its end.
# Usage: sync_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
tmp=$(mktemp -d)
lighttpd_pid=""
cleanup() {
  [[ -n $lighttpd_pid ]] && kill -9 "$lighttpd_pid" 2>/dev/null && wait "$lighttpd_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

secret='app-PASSWORD-7731'
mkdir -p "$tmp/dav/data" "$tmp/dav/tmp"
printf 'alice:%s\n' "$secret" > "$tmp/dav/users"

# A port picked at random may be taken: a start that fails tries another.
start_dav() {
  local attempt port
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    cat > "$tmp/dav/lighttpd.conf" <<CONF
server.document-root = "$tmp/dav/data"
server.bind = "127.0.0.1"
server.port = $port
server.upload-dirs = ( "$tmp/dav/tmp" )
server.errorlog = "$tmp/dav/error.log"
server.modules = ( "mod_webdav", "mod_auth", "mod_authn_file" )
mimetype.assign = ( "" => "application/octet-stream" )
webdav.activate = "enable"
webdav.is-readonly = "disable"
auth.backend = "plain"
auth.backend.plain.userfile = "$tmp/dav/users"
auth.require = ( "/" => ( "method" => "basic", "realm" => "sync", "require" => "valid-user" ) )
CONF
    /usr/sbin/lighttpd -D -f "$tmp/dav/lighttpd.conf" </dev/null >/dev/null 2>&1 &
    lighttpd_pid=$!
    for _ in $(seq 50); do
      kill -0 "$lighttpd_pid" 2>/dev/null || break
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then dav="http://127.0.0.1:$port"; return 0; fi
      sleep 0.1
    done
    kill -9 "$lighttpd_pid" 2>/dev/null; wait "$lighttpd_pid" 2>/dev/null; lighttpd_pid=""
  done
  return 1
}

pw='{"password":"correct horse battery"}'
configure_input() {  # configure_input URL USERNAME PASSWORD
  printf '{"password":"correct horse battery","config":{"kind":"webdav","url":"%s","username":"%s","password":"%s","automatic":true}}' "$1" "$2" "$3"
}
outputs="$tmp/outputs"
record() { "$dev" sync "$@" 2>&1 | tee -a "$outputs"; }

a="$tmp/a"
check "create" "null" vault create "$a" --cheap <<< "$pw"
check "not configured" '{"configured":false,"kind":"webdav","url":"","username":"","automatic":false,"lastSync":null,"conflicts":[]}' \
  sync status "$a" <<< "$pw"

start_dav
check_true "lighttpd started" $? "$(cat "$tmp/dav/error.log" 2>/dev/null)"

check_fails "a query is refused" "WebDAV 需要 HTTPS；本机可用 HTTP。填写不含账号密码的文件地址。" \
  sync configure "$a" <<< "$(configure_input "$dav/f?" alice "$secret")"
check_fails "no password, nothing to keep" "请输入 WebDAV 应用密码" sync configure "$a" <<< "$(configure_input "$dav/" alice "")"
out=$(record configure "$a" <<< "$(configure_input " $dav/ " alice "$secret")")
check_true "configured, the file name appended" \
  "$([[ $out == "{\"configured\":true,\"kind\":\"webdav\",\"url\":\"$dav/vellamor.nivar-backup.json\",\"username\":\"alice\",\"automatic\":true,\"lastSync\":null,\"conflicts\":[]}" ]]; echo $?)" "$out"
out=$(record configure "$a" <<< "$(configure_input "$dav/vellamor.nivar-backup.json" alice "")")
check_true "the same endpoint keeps the password" "$([[ $("$dev" sync read "$a" <<< "$pw") == *"\"password\":\"$secret\""* ]]; echo $?)" "$out"
out=$(record status "$a" <<< "$pw")

# ---------------------------------------------------------------- the remote file

check "no remote file yet" "null" sync remote "$a" <<< "$pw"
printf '{"v":1}' > "$tmp/one.json"
printf '{"v":22}' > "$tmp/two.json"
check "create it" "null" sync put "$a" "$tmp/one.json" <<< "$pw"
check_fails "create it again" "远端又有更新，请重试同步" sync put "$a" "$tmp/two.json" <<< "$pw"
copy=$("$dev" sync remote "$a" <<< "$pw")
etag=$(sed -E 's/^\{"etag":"(\\"[^\\]*\\")".*/\1/; s/\\"/"/g' <<< "$copy")
check_true "a copy with its strong ETag" "$([[ $copy == '{"etag":"\"'*'\"","body":"{\"v\":1}"}' && $etag == \"*\" ]]; echo $?)" "$copy"
check "update it on that ETag" "null" sync put "$a" "$tmp/two.json" "$etag" <<< "$pw"
check_fails "a stale ETag" "远端又有更新，请重试同步" sync put "$a" "$tmp/one.json" "$etag" <<< "$pw"
check_match "the update is there" '"body":"\{\\"v\\":22\}"' sync remote "$a" <<< "$pw"
check "the server refuses uploads whose conditions fail" "null" sync check "$a" <<< "$pw"
check_true "the check leaves only the remote file" "$([[ $(ls "$tmp/dav/data") == vellamor.nivar-backup.json ]]; echo $?)" \
  "$(ls "$tmp/dav/data")"

out=$(record configure "$a" <<< "$(configure_input "$dav/vellamor.nivar-backup.json" alice "wrong")")
check_fails "a wrong password" "WebDAV 返回 401" sync remote "$a" <<< "$pw"

# ---------------------------------------------------------------- the sync pass and adoption

# Two vaults, c and d, with passwords of their own; d joins c's vault.
pw_c='{"password":"correct horse battery"}'
pw_d='{"password":"another horse battery","remotePassword":"correct horse battery"}'
pw_d_wrong='{"password":"another horse battery","remotePassword":"not the password of c"}'
configure_for() {  # configure_for PASSWORD_JSON_PASSWORD
  printf '{"password":"%s","config":{"kind":"webdav","url":"%s/pass.json","username":"alice","password":"%s","automatic":false}}' "$1" "$dav" "$secret"
}
entity() {  # entity ID NAME
  printf '{"id":"%s","name":"%s","templateId":null,"category":"Service","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00"}' "$1" "$2"
}
revision_of() { "$dev" vault load "$1" <<< "{\"password\":\"$2\"}" | sed -E 's/^\{"revision":([0-9]+).*/\1/'; }
save_entities() {  # save_entities DIR PASSWORD ENTITY_JSON... (on the stored revision)
  local dir=$1 password=$2 revision list
  revision=$(revision_of "$dir" "$password")
  shift 2
  list=$(IFS=,; echo "$*")
  "$dev" vault save "$dir" <<< "{\"password\":\"$password\",\"unlinkIds\":[],\"snapshot\":{\"revision\":$revision,\"entities\":[$list],\"relations\":[],\"events\":[]}}" >/dev/null
}
c="$tmp/c"
d="$tmp/d"
check "create c" "null" vault create "$c" --cheap <<< "$pw_c"
check "create d" "null" vault create "$d" --cheap <<< '{"password":"another horse battery"}'
save_entities "$c" "correct horse battery" "$(entity e-1 'first')"
check_match "configure c" '"configured":true' sync configure "$c" <<< "$(configure_for "correct horse battery")"
check_match "configure d" '"configured":true' sync configure "$d" <<< "$(configure_for "another horse battery")"
check_fails "no remote vault to adopt" "远端尚无记忆库" sync adopt "$d" <<< "$pw_d"
check_fails "a strategy in capitals" "冲突选择无效" sync run "$c" Local <<< "$pw_c"
check_match "c's first pass uploads" '^\{"configured":true,.*"lastSync":"[^"]+","conflicts":\[\]\}$' sync run "$c" <<< "$pw_c"
check_true "and leaves c's vault as it was" "$([[ $(revision_of "$c" "correct horse battery") == 1 ]]; echo $?)"
check_fails "d meets another vault" "REMOTE_VAULT_DIFFERENT" sync run "$d" <<< '{"password":"another horse battery"}'
check_fails "adopting with a wrong password" "认证失败：密码错误或数据被篡改" sync adopt "$d" <<< "$pw_d_wrong"
check_match "d adopts c's vault" '"conflicts":\[\]\}$' sync adopt "$d" <<< "$pw_d"
check_match "d now holds c's records" '"name":"first"' vault load "$d" <<< "$pw_c"
adopted_revision=$(revision_of "$d" "correct horse battery")
check_match "a quiet pass" '"conflicts":\[\]\}$' sync run "$d" <<< "$pw_c"
check_true "stores nothing" "$([[ $(revision_of "$d" "correct horse battery") == "$adopted_revision" ]]; echo $?)"

save_entities "$c" "correct horse battery" "$(entity e-1 'from c')"
save_entities "$d" "correct horse battery" "$(entity e-1 'from d')"
check_match "c uploads its change" '"conflicts":\[\]\}$' sync run "$c" <<< "$pw_c"
check_match "d stops on the conflict" '"conflicts":\["from d"\]\}$' sync run "$d" <<< "$pw_c"
check_match "the status lists it" '"conflicts":\["from d"\]\}$' sync status "$d" <<< "$pw_c"
check_match "d keeps its version" '"conflicts":\[\]\}$' sync run "$d" local <<< "$pw_c"
check_true "a pair of conflict copies" "$([[ $(ls "$d/sync-conflicts" | grep -c -E '^[0-9a-f-]{36}-(local|remote)\.json$') == 2 ]]; echo $?)" "$(ls "$d/sync-conflicts")"
check_match "c takes it" '"conflicts":\[\]\}$' sync run "$c" <<< "$pw_c"
check_match "c holds d's version" '"name":"from d"' vault load "$c" <<< "$pw_c"

# The same operations through the web command interface.
web=$("$dev" invoke --web --data-dir "$c" <<'LINES'
{"command":"unlock_vault","args":{"password":"correct horse battery"}}
{"command":"sync_run","args":{"strategy":"Local"}}
{"command":"sync_run","args":{"strategy":5}}
{"command":"sync_adopt","args":{"password":"not the password of c"}}
{"command":"sync_server_start","args":{"url":"http://example.com"}}
{"command":"sync_server_poll","args":{"url":"http://127.0.0.1:1","deviceCode":"d","automatic":"yes"}}
LINES
)
web_line() { sed -n "$1p" <<< "$web"; }
check_true "web: a strategy in capitals" "$([[ $(web_line 2) == '{"error":"冲突选择无效","ok":false}' ]]; echo $?)" "$(web_line 2)"
check_true "web: a strategy that is no text runs a plain pass" "$([[ $(web_line 3) == '{"data":{"automatic":false,"configured":true,"conflicts":[],'* ]]; echo $?)" "$(web_line 3)"
check_true "web: adopting with a wrong password" "$([[ $(web_line 4) == '{"error":"认证失败：密码错误或数据被篡改","ok":false}' ]]; echo $?)" "$(web_line 4)"
check_true "web: a plain-HTTP server elsewhere" "$([[ $(web_line 5) == '{"error":"填写服务器 IP＋端口或域名，远程连接需要 HTTPS","ok":false}' ]]; echo $?)" "$(web_line 5)"
check_true "web: automatic must be a boolean" "$([[ $(web_line 6) == '{"error":"参数 automatic 无效","ok":false}' ]]; echo $?)" "$(web_line 6)"

# ---------------------------------------------------------------- the self-hosted server's device login

if [[ -n ${SYNC_SERVER_PEER:-} ]]; then
  "$SYNC_SERVER_PEER" > "$tmp/peer.json" &
  peer_pid=$!
  for _ in $(seq 50); do [[ -s $tmp/peer.json ]] && break; sleep 0.1; done
  server=$(sed -E 's/^\{"url":"([^"]+)".*/\1/' "$tmp/peer.json")
  control=$(sed -E 's/.*"control":"([^"]+)".*/\1/' "$tmp/peer.json")
  check_fails "a plain-HTTP server elsewhere" "填写服务器 IP＋端口或域名，远程连接需要 HTTPS" sync server-start "http://example.com"
  login=$("$dev" sync server-start "$server/")
  check_true "a device code" "$([[ $login == "{\"deviceCode\":\""*"\",\"url\":\"$server\",\"userCode\":\""*"\",\"verificationUrl\":\"$server/?device=1&user_code="* ]]; echo $?)" "$login"
  device_code=$(sed -E 's/^\{"deviceCode":"([^"]+)".*/\1/' <<< "$login")
  user_code=$(sed -E 's/.*"userCode":"([^"]+)".*/\1/' <<< "$login")
  check "pending" '{"pending":true}' sync server-poll "$c" "$server" "$device_code" <<< "$pw_c"
  curl -s -X POST -d '{"times":1}' "$control/slow-down" > /dev/null
  check "slow down is pending too" '{"pending":true}' sync server-poll "$c" "$server" "$device_code" <<< "$pw_c"
  curl -s -X POST -d "{\"userCode\":\"$user_code\"}" "$control/approve" > /dev/null
  check "approved" "{\"pending\":false,\"status\":{\"configured\":true,\"kind\":\"server\",\"url\":\"$server/api/sync\",\"username\":\"\",\"automatic\":true,\"lastSync\":null,\"conflicts\":[]}}" \
    sync server-poll "$c" "$server" "$device_code" automatic <<< "$pw_c"
  check_match "a pass to the server" '"kind":"server",.*"lastSync":"[^"]+"' sync run "$c" <<< "$pw_c"
  check_true "the server holds the vault" "$([[ $(curl -s "$control/file") == '{"format":"pemko-nivar-backup"'* ]]; echo $?)"
  curl -s -X POST "$control/revoke" > /dev/null
  check_fails "a forgotten token" "服务器登录已过期，请重新连接" sync run "$c" <<< "$pw_c"
  kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null
fi

# ---------------------------------------------------------------- damage

printf '{"config":{"url":"u","username":"","password":"%s","automatic":false},"extra":1}' "$secret" > "$tmp/damaged.json"
check "seal a damaged record" "null" sync seal "$a" "$tmp/damaged.json" <<< "$pw"
check_fails "a damaged record" "同步设置损坏" sync status "$a" <<< "$pw"
check_fails "blocks configuring" "同步设置损坏" sync configure "$a" <<< "$(configure_input "$dav/f" alice "$secret")"

check_true "no status or configure output shows the password" "$(! grep -q "$secret" "$outputs"; echo $?)"
finish "sync"
