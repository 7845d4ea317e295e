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
"$peer_bin" > "$work/ports" &
peer_pid=$!
trap 'kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  [[ -s "$work/ports" ]] && break
  sleep 0.1
done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/ports")
control=$(sed -n 's/.*"control":"\([^"]*\)".*/\1/p' "$work/ports")
[[ -n "$url" && -n "$control" ]] || { echo "cloud-peer did not start" >&2; exit 1; }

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

finish "cloud"
