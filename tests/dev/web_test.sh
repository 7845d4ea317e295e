#!/usr/bin/env bash
# Checks the local web server from outside, as a browser or a stray local
# process would meet it: `vellamor-dev web` over a real vault on a free port,
# driven with curl and with raw sockets (bash's /dev/tcp).
# Usage: web_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
tmp=$(mktemp -d)
token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
"$dev" web --data-dir "$tmp/data" --token "$token" --cheap > "$tmp/started" 2> "$tmp/server-errors" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  grep -q port "$tmp/started" && break
  sleep 0.1
done
port=$(sed -n 's/^{"port":\([0-9]*\)}$/\1/p' "$tmp/started")
[[ -n "$port" ]] || { echo "the server did not start: $(cat "$tmp/server-errors")"; exit 1; }
url="http://127.0.0.1:$port"
host='Host: localhost:5011'
policy="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'"

# request NAME STATUS BODY CURL-ARGS...: the answer's status and body exactly.
request() {
  local name="$1" status="$2" body="$3" got
  shift 3
  got=$(curl -s --path-as-is --max-time 10 -o "$tmp/body" -D "$tmp/head" -w '%{http_code}' "$@")
  [[ "$got" == "$status" && "$(cat "$tmp/body")" == "$body" ]]
  check_true "$name" $? "status $got, body: $(head -c 200 "$tmp/body")"
}
has_header() {  # has_header NAME "Header: value": one line of the last answer's head, exactly
  grep -qxF "$2"$'\r' "$tmp/head"
  check_true "$1" $? "$(cat "$tmp/head")"
}
invoke() {  # invoke NAME REPLY BODY
  request "$1" 200 "$2" -H "$host" -H "Authorization: Bearer $token" --data-binary "$3" "$url/api/invoke"
}

# ---------------------------------------------------------------- Host and Origin

request "IPv4 host" 403 Forbidden -H 'Host: 127.0.0.1:5011' "$url/"
has_header "403 is plain text" "Content-Type: text/plain; charset=UTF-8"
has_header "every answer closes" "Connection: close"
request "upper-case host" 403 Forbidden -H 'Host: LOCALHOST:5011' "$url/"
request "origin with a trailing slash" 403 Forbidden -H "$host" -H 'Origin: http://localhost:5011/' "$url/"
request "the right origin" 200 '{"persistent":true,"platform":"web"}' -H "$host" -H 'Origin: http://localhost:5011' "$url/api/runtime"

# ---------------------------------------------------------------- files

page=$("$dev" asset /index.html | sed '0,/<html/s//<html data-vellamor-host/')
for path in /index.html?x=1 //index.html /; do
  request "page $path" 200 "$page" -H "$host" "$url$path"
  has_header "page $path policy" "Content-Security-Policy: $policy"
  has_header "page $path not cached" "Cache-Control: no-store"
  grep -q '<html data-vellamor-host lang="zh-CN">' "$tmp/body"
  check_true "page $path is marked" $?
done
request "a percent-encoded name" 404 "Not found" -H "$host" "$url/mark%2Esvg"
request "slashes only" 404 "Not found" -H "$host" "$url//"
head_line=$(curl -sI --max-time 10 -H "$host" "$url/" | head -1)
[[ "$head_line" == $'HTTP/1.1 405 Method Not Allowed\r' ]]
check_true "HEAD" $? "$head_line"
request "PUT on the command path" 405 "Method not allowed" -X PUT -H "$host" "$url/api/invoke"
request "runtime on DELETE" 200 '{"persistent":true,"platform":"web"}' -X DELETE -H "$host" "$url/api/runtime"
has_header "runtime is JSON" "Content-Type: application/json"

# ---------------------------------------------------------------- commands

head -c 2000000 /dev/zero > "$tmp/big"
curl -sv --max-time 10 -H "$host" -H "Authorization: bearer $token" -H 'Expect: 100-continue' \
  --data-binary @"$tmp/big" "$url/api/invoke" > "$tmp/body" 2> "$tmp/trace"
grep -q '^< HTTP/1.1 401 Unauthorized' "$tmp/trace" && ! grep -q '100 Continue' "$tmp/trace"
check_true "lower-case bearer: 401 and no 100 Continue" $? "$(grep '^<' "$tmp/trace")"
curl -sv --max-time 10 -H "$host" -H "Authorization: Bearer $token" -H 'Expect: 100-continue' \
  --data-binary '{"command":"voice_status"}' "$url/api/invoke" > "$tmp/body" 2> "$tmp/trace"
grep -q '^< HTTP/1.1 100 Continue' "$tmp/trace"
check_true "the right token: 100 Continue" $? "$(grep '^<' "$tmp/trace")"
request "Bearer and nothing" 401 Unauthorized -H "$host" -H "Authorization: Bearer " --data-binary '[]' "$url/api/invoke"
invoke "an array" '{"error":"命令缺失","ok":false}' '[]'
invoke "a fresh vault" '{"data":{"deviceUnlockEnabled":false,"entityCount":0,"exists":false,"idleMinutes":0,"unlocked":false},"ok":true}' \
  '{"command":"vault_status"}'
invoke "create" '{"data":null,"ok":true}' '{"command":"initialize_vault","args":{"password":"correct horse battery"}}'
invoke "unlocked" '{"data":{"deviceUnlockEnabled":false,"entityCount":0,"exists":true,"idleMinutes":0,"unlocked":true},"ok":true}' \
  '{"command":"vault_status","args":null}'
invoke "a desktop-only command" '{"error":"当前入口不支持此操作","ok":false}' '{"command":"web_open"}'
invoke "a snapshot lists its keys in byte order" \
  '{"data":{"entities":[],"events":[],"relations":[],"revision":0},"ok":true}' '{"command":"load_snapshot"}'

# ---------------------------------------------------------------- raw sockets

printf '%.0s[' $(seq 1000000) > "$tmp/deep"
invoke "a million opening brackets" '{"error":"请求格式无效","ok":false}' @"$tmp/deep"
kill -0 $pid
check_true "the server is still up" $?

# An idle connection and a half-sent head do not hold up anyone else.
exec 3<>"/dev/tcp/127.0.0.1/$port"
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf 'GET / HTTP/1.1\r\nHo' >&4
invoke "served beside two stalled connections" '{"data":null,"ok":true}' '{"command":"lock_vault"}'
exec 3>&- 4>&-

raw() {  # raw REQUEST: the whole answer to bytes sent on one connection
  exec 5<>"/dev/tcp/127.0.0.1/$port"
  printf '%b' "$1" >&5
  timeout 10 cat <&5
  exec 5>&-
}
answer=$(raw 'GET /api/runtime HTTP/1.1\r\nHost: localhost:5011\r\nHost: evil.example\r\n\r\n')
[[ "$answer" == "HTTP/1.1 200 OK"* ]]
check_true "duplicate Host: the first counts" $? "$answer"
answer=$(raw 'GET /api/runtime HTTP/1.1\r\nHost: evil.example\r\nHost: localhost:5011\r\n\r\n')
[[ "$answer" == "HTTP/1.1 403 Forbidden"* ]]
check_true "duplicate Host: the first refuses" $? "$answer"
body='{"command":"lock_vault"}'
smuggled='POST /api/invoke HTTP/1.1\r\nHost: localhost:5011\r\nAuthorization: Bearer '$token'\r\nContent-Length: 40\r\n\r\n{"command":"initialize_vault","args":{}}'
answer=$(raw "POST /api/invoke HTTP/1.1\r\nHost: localhost:5011\r\nContent-Length: 200\r\n\r\n$smuggled")
[[ "$answer" == "HTTP/1.1 401 Unauthorized"* && $(grep -c 'HTTP/1.1' <<< "$answer") -eq 1 ]]
check_true "an unread body is no second request" $? "$answer"
answer=$(raw "POST /api/invoke HTTP/1.1\r\nHost: localhost:5011\r\nAuthorization: Bearer $token\r\nContent-Length: 134217729\r\n\r\n")
[[ "$answer" == *$'\r\n\r\n{"error":"请求超过容量限制","ok":false}' ]]
check_true "a length over 128 MiB is refused unread" $? "$answer"

# ---------------------------------------------------------------- the dispatcher without sockets

lines='[]
{"command":"vault_status"}
{"command":"initialize_vault","args":{"password":"correct horse battery"}}
{"command":"lock_vault"}
{"command":"unlock_vault","args":{"password":"correct horse battery"}}
{"command":"vault_status"}'
expected='{"error":"命令缺失","ok":false}
{"data":{"deviceUnlockEnabled":false,"entityCount":0,"exists":false,"idleMinutes":0,"unlocked":false},"ok":true}
{"error":"服务器密钥缺失","ok":false}
{"data":null,"ok":true}
{"error":"服务器密钥缺失","ok":false}
{"data":{"deviceUnlockEnabled":false,"entityCount":0,"exists":true,"idleMinutes":0,"unlocked":true},"ok":true}'
got=$(env -u VELLAMOR_ACCESS_TOKEN VELLAMOR_SELF_SYNC_URL=https://sync.example.com "$dev" invoke --web --data-dir "$tmp/invoke" --cheap <<< "$lines")
[[ "$got" == "$expected" ]]
check_true "invoke --web: self-hosted sync without its token, the vault created and unlocked all the same" $? "$got"

finish "web"
