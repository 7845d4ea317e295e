#!/usr/bin/env bash
# Checks the credential, URL and date subcommands of vellamor-dev from outside.
# Usage: checks_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

check "plain https URL" 'true' valid-url <<< '"https://example.com/a?q=1"'
check_fails "not a URL" 'URL 无效' valid-url <<< '"example.com"'
check_fails "custom scheme" '仅接受不含凭据的 http/https URL' valid-url <<< '"vaultwarden://item/1"'
check_fails "user name" '仅接受不含凭据的 http/https URL' valid-url <<< '"https://me@example.com/"'
check_fails "credential parameter" 'URL 含凭据参数，请保存在 Vaultwarden' valid-url <<< '"https://example.com/?Token=1"'

check "calendar date" 'true' date <<< '"2024-02-29"'
check "timestamp" 'true' date <<< '"2024-02-29T08:00:00+08:00"'
check_fails "impossible date" '日期必须为 YYYY-MM-DD 或 RFC3339' date <<< '"2023-02-29"'
check_fails "timestamp without offset" '日期必须为 YYYY-MM-DD 或 RFC3339' date <<< '"2024-02-29T08:00:00"'

check "text without credential" 'true' reject-credential <<< '"注册邮箱 a@example.com"'
check_fails "private key" '检测到凭据，请改用 Vaultwarden 引用' reject-credential \
  <<< '"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn"'
check_fails "access token" '检测到凭据，请改用 Vaultwarden 引用' reject-credential <<< '"ghp_abcdef"'

check "origin leaves out the default port" \
  '{"host":"xn--mnchen-3ya.de","href":"https://xn--mnchen-3ya.de/x?y#z","origin":"https://xn--mnchen-3ya.de","port":null,"scheme":"https"}' \
  url <<< '"HTTPS://München.DE:443/x?y#z"'
check "IPv6 origin keeps brackets and port" \
  '{"host":"[::1]","href":"http://[::1]:5011/","origin":"http://[::1]:5011","port":5011,"scheme":"http"}' \
  url <<< '"http://[0:0::1]:5011"'
check "opaque URL has no host" \
  '{"host":null,"href":"mailto:a@example.com","origin":"null","port":null,"scheme":"mailto"}' \
  url <<< '"mailto:a@example.com"'
check_fails "unparsable URL" 'URL 无效' url <<< '"http://a:b/"'
check_fails "input must be a JSON string" 'expected a JSON string' url <<< '42'

finish checks
