#!/usr/bin/env bash
# Checks the vault subcommands of vellamor-dev from outside: the record
# formats, key derivation, the cipher, the key wrap and the SQLite store.
# Usage: vault_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ---------------------------------------------------------------- formats

meta_object='{"vaultId":"v","formatVersion":1,"kdfName":"Argon2id","kdfParams":{"memoryKib":65536,"iterations":3,"lanes":4},"salt":[0,255],"cipherSuite":"XChaCha20-Poly1305","wrappedKey":{"id":"key","nonce":[1],"ciphertext":[2]}}'
check_match "header array form reads as the object form" "^${meta_object//[\[\]\{\}]/\\&}\$" \
  read VaultMeta <<< '["v",1,"Argon2id",[65536,3,4],[0,255],"XChaCha20-Poly1305",["key",[1],[2]]]'
check_match "header through a dynamic value" "^${meta_object//[\[\]\{\}]/\\&}\$" \
  read VaultMeta --via-value <<< "$meta_object"
check_fails "header of six values" "invalid length 6, expected struct VaultMeta with 7 elements at line 1 column 59" \
  read VaultMeta <<< '["v",1,"Argon2id",[65536,3,4],[0,255],"XChaCha20-Poly1305"]'
check_fails "salt as Base64 text" 'invalid type: string "AAE=", expected a sequence at line 1 column 25' \
  read VaultMeta <<< '["v",1,"A",[1,1,1],"AAE=","c",["key",[],[]]]'
check_fails "memoryKib 2^32" 'invalid value: integer `4294967296`, expected u32 at line 1 column 23' \
  read KdfParams <<< '{"memoryKib":4294967296,"iterations":3,"lanes":4}'
check_match "record followed by a line feed" '^\{"id":"x","nonce":\[\],"ciphertext":\[\]\}$' \
  read EncryptedRecord <<< '{"id":"x","nonce":[],"ciphertext":[]}'
check_fails "record followed by a second value" "trailing characters at line 1 column 39" \
  read EncryptedRecord <<< '{"id":"x","nonce":[],"ciphertext":[]} 1'
check_match "item record with data first and an extra key" '^\{"kind":"AiConfig","data":\{"kind":"ollama",' \
  read Record <<< '{"data":{"kind":"ollama","baseUrl":"http://127.0.0.1:11434","model":"m","apiKey":"","responseFormat":"prompt"},"v":1,"kind":"AiConfig"}'
check_fails "item record of an unknown kind" 'unknown variant `aiConfig` at line 1 column 18' \
  read Record <<< '{"kind":"aiConfig","data":{}}'
check_match "manifest in array form" '^\{"revision":2,"recordHashes":\[\["a","b"\]\]\}$' read Manifest <<< '[2,[["a","b"]]]'
check_match "record hash" '^"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"$' \
  record-hash <<< '{"id":"x","nonce":[97],"ciphertext":[98,99]}'

# ---------------------------------------------------------------- key derivation

salt='[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]'
key1=$("$dev" derive-key <<< "{\"password\":\"pw\",\"salt\":$salt,\"kdfParams\":{\"memoryKib\":8192,\"iterations\":1,\"lanes\":2}}")
check_match "derive-key is deterministic" "^${key1}\$" \
  derive-key <<< "{\"password\":\"pw\",\"salt\":$salt,\"kdfParams\":{\"memoryKib\":8192,\"iterations\":1,\"lanes\":2}}"
check_match "derive-key gives 32 bytes" '^"[0-9a-f]{64}"$' \
  derive-key <<< "{\"password\":\"pw\",\"salt\":$salt,\"kdfParams\":{\"memoryKib\":8192,\"iterations\":1,\"lanes\":2}}"
long=$(printf 'p%.0s' {1..4097})
check_fails "password of 4097 bytes" "KDF 参数或密码格式无效" \
  derive-key <<< "{\"password\":\"$long\",\"salt\":$salt,\"kdfParams\":{\"memoryKib\":8192,\"iterations\":1,\"lanes\":1}}"
check_fails "lanes 9" "KDF 参数或密码格式无效" \
  derive-key <<< "{\"password\":\"pw\",\"salt\":$salt,\"kdfParams\":{\"memoryKib\":8192,\"iterations\":1,\"lanes\":9}}"
check_fails "salt of 15 bytes" "KDF 参数或密码格式无效" \
  derive-key <<< '{"password":"pw","salt":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"kdfParams":{"memoryKib":8192,"iterations":1,"lanes":1}}'

# ---------------------------------------------------------------- cipher

key32='[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]'
sealed=$("$dev" encrypt <<< "{\"key\":$key32,\"id\":\"r\",\"plaintext\":\"秘密 \\\"text\\\"\",\"aad\":\"place\"}")
check_match "encrypt draws a 24-byte nonce and appends the tag" '^\{"id":"r","nonce":\[([0-9]+,){23}[0-9]+\],"ciphertext":\[([0-9]+,){28}[0-9]+\]\}$' \
  encrypt <<< "{\"key\":$key32,\"id\":\"r\",\"plaintext\":\"秘密 \\\"text\\\"\",\"aad\":\"place\"}"
check_match "decrypt returns the plaintext" '^"秘密 \\"text\\""$' \
  decrypt <<< "{\"key\":$key32,\"record\":$sealed,\"aad\":\"place\"}"
check_fails "decrypt in another place" "认证失败：密码错误或数据被篡改" \
  decrypt <<< "{\"key\":$key32,\"record\":$sealed,\"aad\":\"placf\"}"
check_fails "decrypt a 12-byte nonce" "加密记录损坏" \
  decrypt <<< "{\"key\":$key32,\"record\":{\"id\":\"r\",\"nonce\":[0,0,0,0,0,0,0,0,0,0,0,0],\"ciphertext\":[$(printf '0,%.0s' {1..15})0]},\"aad\":\"\"}"

# ---------------------------------------------------------------- key wrap

check_match "wrap-aad of a fixed header" \
  '^\["vellamor\.vault\.wrap","v",1,"Argon2id",\{"memoryKib":65536,"iterations":3,"lanes":4\},\[0,255\],"XChaCha20-Poly1305"\]$' \
  wrap-aad <<< "$meta_object"
check_match "record-aad" '^"vellamor\.vault\.record:v:manifest"$' record-aad <<< '{"vaultId":"v","recordId":"manifest"}'

made=$("$dev" new-vault --cheap <<< '{"password":"correct horse battery"}')
meta=$(sed -E 's/^\{"meta":(.*),"vaultKey":"[0-9a-f]{64}"\}$/\1/' <<< "$made")
vault_key=$(sed -E 's/^.*,"vaultKey":"([0-9a-f]{64})"\}$/\1/' <<< "$made")
check_match "new vault header" '^\{"vaultId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","formatVersion":1,"kdfName":"Argon2id","kdfParams":\{"memoryKib":8192,"iterations":1,"lanes":1\},"salt":\[([0-9]+,){15}[0-9]+\],"cipherSuite":"XChaCha20-Poly1305","wrappedKey":\{"id":"key","nonce":\[([0-9]+,){23}[0-9]+\],"ciphertext":\[([0-9]+,){47}[0-9]+\]\}\}$' \
  read VaultMeta <<< "$meta"
check_match "unlock-key with the password" "^\"$vault_key\"\$" \
  unlock-key <<< "{\"meta\":$meta,\"password\":\"correct horse battery\"}"
check_fails "unlock-key with a wrong password" "认证失败：密码错误或数据被篡改" \
  unlock-key <<< "{\"meta\":$meta,\"password\":\"correct horse batterz\"}"
check_fails "unlock-key of format version 2" "不支持或损坏的 Vault 格式" \
  unlock-key <<< "{\"meta\":${meta/\"formatVersion\":1/\"formatVersion\":2},\"password\":\"correct horse battery\"}"
check_fails "unlock-key of a lower-case cipher suite" "不支持或损坏的 Vault 格式" \
  unlock-key <<< "{\"meta\":${meta/XChaCha20-Poly1305/xchacha20-poly1305},\"password\":\"correct horse battery\"}"

# ---------------------------------------------------------------- store

db="$tmp/nivar.sqlite"
check_match "a new database holds no vault" '^null$' store-read "$db" < /dev/null
stored="{\"meta\":$meta,\"records\":[{\"id\":\"b\",\"nonce\":[1],\"ciphertext\":[2]},{\"id\":\"a\",\"nonce\":[],\"ciphertext\":[3]}]}"
check_match "store-write" '^null$' store-write "$db" <<< "$stored"
check_match "store-read returns records by id" '"records":\[\{"id":"a","nonce":\[\],"ciphertext":\[3\]\},\{"id":"b","nonce":\[1\],"ciphertext":\[2\]\}\]\}$' \
  store-read "$db" < /dev/null
before=$(cksum < "$db")
check_fails "a repeated id rolls the write back" "记录写入失败" \
  store-write "$db" <<< "{\"meta\":$meta,\"records\":[{\"id\":\"c\",\"nonce\":[],\"ciphertext\":[]},{\"id\":\"c\",\"nonce\":[],\"ciphertext\":[]}]}"
[[ "$(cksum < "$db")" == "$before" ]]
check_true "the rolled-back write left the file unchanged" $?
check_match "the previous vault is still there" '"records":\[\{"id":"a",.*\{"id":"b",' store-read "$db" < /dev/null
check_fails "a missing directory" "无法打开本地数据库" store-read "$tmp/absent/nivar.sqlite" < /dev/null

finish vault
