#!/usr/bin/env bash
# Checks `vellamor-dev cloud` (the vendor cloud client) and the cloud
# commands of `vellamor-dev invoke` against the cloud double, started as its
# own program and scripted through its control port.
# Usage: cloud_test.sh <path to vellamor-dev>   (CLOUD_PEER: path to cloud-peer)
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
peer_bin="${CLOUD_PEER:?CLOUD_PEER must name the cloud-peer program}"

work=$(mktemp -d)
peer_pid=""
trap '[[ -n "$peer_pid" ]] && kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null; rm -rf "$work"' EXIT
start_peer "$peer_bin" "$work/ports"

ctl() { curl -s -X "$1" "$control$2" ${3:+-d "$3"}; }
requests() { ctl GET /requests; }
count() { requests | grep -o '"method"' | wc -l; }

# ------------------------------------------------------------ the client

ctl POST /reset > /dev/null
check_fails "a path outside the nine" '云接口无效' cloud request /api/features/ --base="$url" <<< ''
check_fails "a path in capitals" '云接口无效' cloud request /API/FEATURES --base="$url" <<< ''
[[ $(count) -eq 0 ]]
check_true "nothing was sent for a refused path" $? "$(requests)"

check '/api/features without a body is a GET' '{"ai":true,"billing":true}' cloud request /api/features --base="$url" <<< ''
[[ $(requests) == *'"method":"GET"'* && $(requests) != *Authorization* ]]
check_true "a GET without a token" $? "$(requests)"

ctl POST /script '{"path":"/api/auth/device/token","status":400,"json":{"error":"authorization_pending"}}' > /dev/null
check "authorization_pending is a pending answer" '{"pending":true}' \
  cloud request /api/auth/device/token --base="$url" <<< '{"client_id":"vellamor-desktop"}'

long=$(printf '长%.0s' $(seq 600))
ctl POST /script "{\"path\":\"/api/account/balance\",\"status\":403,\"json\":{\"message\":\"$long\"}}" > /dev/null
check_fails "a 600-character message passes on its first 500" "$(printf '长%.0s' $(seq 500))" \
  cloud request /api/account/balance --token=access-token-of-some-length --base="$url" <<< ''
[[ $(requests) == *'"Authorization","Bearer access-token-of-some-length"'* ]]
check_true "the token is a bearer header" $? "$(requests)"

ctl POST /script '{"path":"/api/account/ai","hang":true}' > /dev/null
check_fails "a hang ends at the lowered limit" '云连接中断；重试相同请求不会重复扣费' \
  cloud request /api/account/ai --base="$url" --limit-ms=300 <<< '{"requestId":"r1"}'

check_fails "a payment page off the two hosts" '付款地址无效' cloud open-payment < <(printf 'https://evil.example/pay')
check_fails "an http payment page" '付款地址无效' cloud open-payment < <(printf 'http://checkout.stripe.com/pay')
check_fails "a payment page with surrounding space" '付款地址无效' cloud open-payment < <(printf ' https://checkout.stripe.com/pay')
check "the serialisation of the checked parse is opened" 'https://checkout.stripe.com/c/pay' \
  cloud open-payment < <(printf 'https://CHECKOUT.Stripe.com/c/./pay')
check_fails "a handler that cannot be launched" '无法打开付款页面' \
  cloud open-payment --opener-fails < <(printf 'https://billing.stripe.com/p/1')

# ------------------------------------------------------------ the commands

data="$work/data"
invoke() { "$dev" invoke "$data" --cheap --cloud="$url" "$@"; }
password='{"password":"correct horse battery staple"}'
nl=$'\n'

ctl POST /reset > /dev/null
out=$(printf '%s\n' '{"command":"cloud_device_poll"}' '{"command":"cloud_device_start"}' '{"command":"cloud_device_poll"}' | invoke)
[[ "$out" == *'ERR 请先发起桌面登录'* ]]
check_true "a poll before any start" $? "$out"
[[ "$out" == *"EFFECT open $url/device?user_code=WDJB-MJH1 nowait${nl}OK {\"expiresIn\":600,\"interval\":5,\"userCode\":\"WDJB-MJH1\"}"* ]]
check_true "a good start opens the device page and answers the user code" $? "$out"
[[ "$out" == *'OK {"pending":true}' ]]
check_true "a poll before approval is pending" $? "$out"

ctl POST /script '{"path":"/api/auth/device/code","json":{"device_code":"d","user_code":"AB_C","expires_in":600}}' > /dev/null
out=$(invoke <<< '{"command":"cloud_device_start"}')
[[ "$out" == *'ERR 设备响应无效' && "$out" != *'EFFECT open'* ]]
check_true "a user code AB_C is refused and nothing opened" $? "$out"

ctl POST /reset > /dev/null
ctl POST /state '{"approveAtOnce":true}' > /dev/null
out=$(printf '%s\n' "{\"command\":\"initialize_vault\",\"args\":$password}" '{"command":"lock_vault"}' \
  '{"command":"cloud_device_start"}' '{"command":"cloud_device_poll"}' '{"command":"cloud_status"}' \
  "{\"command\":\"unlock_vault\",\"args\":$password}" '{"command":"cloud_status"}' | invoke)
[[ "$out" == *"OK {\"connected\":true}${nl}ERR Vault 已锁定${nl}"* ]]
check_true "approved while locked: connected, the session waits" $? "$out"
[[ "$(tail -1 <<< "$out")" == 'OK {"connected":true,"email":"user@example.net","expiresAt":'* ]]
check_true "the session attaches at unlock" $? "$out"

out=$(printf '%s\n' "{\"command\":\"unlock_vault\",\"args\":$password}" '{"command":"cloud_logout"}' '{"command":"cloud_status"}' | invoke)
# The session attached above goes, and the cloud is told.
[[ "$out" == *"OK null${nl}OK {\"connected\":false}" && $(requests) == *'"path":"/api/auth/sign-out"'* ]]
check_true "logout removes the stored session and signs it out" $? "$out $(requests)"

ctl POST /reset > /dev/null
out=$(printf '%s\n' "{\"command\":\"unlock_vault\",\"args\":$password}" \
  '{"command":"cloud_request","args":{"path":"/api/features/"}}' \
  '{"command":"cloud_request","args":{"path":"/api/features","body":null}}' \
  '{"command":"cloud_request","args":{"path":"/api/features","body":{}}}' | invoke)
[[ "$out" == *"ERR 云接口无效${nl}OK {\"ai\":true,\"billing\":true}${nl}ERR Method not allowed" ]]
check_true "cloud_request: a trailing slash refused, null GETs, {} POSTs" $? "$out"
[[ $(requests) == *'"method":"GET","path":"/api/features"'* && $(requests) == *'"method":"POST","path":"/api/features"'* && $(count) -eq 2 ]]
check_true "the double saw one GET and one POST" $? "$(requests)"

ctl POST /reset > /dev/null
revision() { sed -n 's/.*"revision":\([0-9]*\).*/\1/p' <<< "$1" | tail -1; }
out=$(printf '%s\n' "{\"command\":\"unlock_vault\",\"args\":$password}" '{"command":"load_snapshot"}' \
  '{"command":"cloud_logout"}' '{"command":"load_snapshot"}' | invoke)
before=$(grep '"revision"' <<< "$out" | head -1)
after=$(grep '"revision"' <<< "$out" | tail -1)
[[ $(grep -c '^OK null$' <<< "$out") -eq 2 && $(revision "$after") -eq $(($(revision "$before") + 1)) && $(count) -eq 0 ]]
check_true "logout without a session: null, one rewrite, no sign-out request" $? "$out $(requests)"

out=$(invoke <<< '{"command":"cloud_open","args":{"path":"/pricing"}}')
[[ "$out" == *"EFFECT open $url/pricing nowait${nl}OK null" ]]
check_true "cloud_open shows the pricing page" $? "$out"

finish "cloud"
