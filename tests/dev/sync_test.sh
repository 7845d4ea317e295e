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

out=$(record configure "$a" <<< "$(configure_input "$dav/vellamor.nivar-backup.json" alice "wrong")")
check_fails "a wrong password" "WebDAV 返回 401" sync remote "$a" <<< "$pw"

# ---------------------------------------------------------------- damage

printf '{"config":{"url":"u","username":"","password":"%s","automatic":false},"extra":1}' "$secret" > "$tmp/damaged.json"
check "seal a damaged record" "null" sync seal "$a" "$tmp/damaged.json" <<< "$pw"
check_fails "a damaged record" "同步设置损坏" sync status "$a" <<< "$pw"
check_fails "blocks configuring" "同步设置损坏" sync configure "$a" <<< "$(configure_input "$dav/f" alice "$secret")"

check_true "no status or configure output shows the password" "$(! grep -q "$secret" "$outputs"; echo $?)"
finish "sync"
