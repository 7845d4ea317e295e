#!/usr/bin/env bash
# Checks the import, redacted export and graph subcommands of vellamor-dev
# from outside, as a user of its command line would.
# Usage: portable_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

t='"createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00"'
rt='"createdAt":"2024-01-01T00:00:00+00:00"'
e_mail='{"id":"mail","name":"Me@Example.com","privacy":"PUBLIC","tags":["work"],'$t'}'
e_host='{"id":"host","name":"vps-1","fields":[{"id":"host-ip","entityId":"host","key":"ip","valueType":"text","value":"203.0.113.9","searchable":true,"sourceOfTruth":{"kind":"EXTERNAL","provider":"Vaultwarden","reference":"item-4711"}}],'$t'}'
e_secret='{"id":"safe","name":"hidden-name","privacy":"SECRET",'$t'}'
r_uses='{"id":"r-uses","sourceId":"host","type":"USES","targetId":"mail","note":"billing",'$rt'}'
r_safe='{"id":"r-safe","sourceId":"safe","type":"STORED_IN","targetId":"host","note":null,'$rt'}'
v_host='{"id":"v-host","entityId":"host","type":"RENEWAL","status":"DONE"}'
memory='{"revision":3,"entities":['$e_mail,$e_host,$e_secret'],"relations":['$r_uses,$r_safe'],"events":['$v_host']}'
file() { echo '{"format":"pemko-nivar","version":1,"snapshot":'"$1"'}'; }
empty='{"revision":9,"entities":[],"relations":[],"events":[]}'
echo "$empty" > "$work/empty.json"
echo "$memory" > "$work/memory.json"

# Import and merge.
check "import into an empty memory keeps its revision" \
  "$("$dev" read Snapshot <<< "$memory" | sed 's/^{"revision":3,/{"revision":9,/')" \
  import "$work/empty.json" <<< "$(file "$memory")"
check "importing the same file again adds nothing" "$("$dev" read Snapshot < "$work/memory.json")" \
  import "$work/memory.json" <<< "$(file "$memory")"
check_fails "entity id conflict" "导入 ID 与现有数据冲突；请先备份或导入空库" \
  import "$work/memory.json" <<< "$(file "${memory/vps-1/vps-2}")"
check_fails "relation id conflict" "导入关系 ID 冲突" \
  import "$work/memory.json" <<< "$(file "${memory/billing/invoices}")"
check_fails "event id conflict" "导入事件 ID 冲突" \
  import "$work/memory.json" <<< "$(file "${memory/DONE/DISMISSED}")"
known_link=$(echo "$memory" | sed 's/"id":"r-uses"/"id":"r-other"/; s/"note":"billing"/"note":"other"/')
check "a known link under a new id is skipped" "$("$dev" read Snapshot < "$work/memory.json")" \
  import "$work/memory.json" <<< "$(file "$known_link")"
check_fails "file with a version 2" "不支持的 Nivar 文件版本" import "$work/empty.json" \
  <<< '{"format":"pemko-nivar","version":2,"snapshot":'"$empty"'}'
check_fails "file with an extra key" "不是有效 Nivar JSON；请检查文件格式" import "$work/empty.json" \
  <<< '{"format":"pemko-nivar","version":1,"snapshot":'"$empty"',"x":1}'
check_fails "file whose relation leaves the file" "关系引用了不存在的实体" import "$work/empty.json" \
  <<< "$(file '{"entities":['"$e_mail"'],"relations":['"$r_uses"'],"events":[]}')"
{ file "$empty"; head -c $((33554432 - $(file "$empty" | wc -c))) /dev/zero | tr '\0' ' '; } > "$work/limit.json"
check "a file of exactly 32 MiB is read" "$("$dev" read Snapshot < "$work/empty.json")" import "$work/empty.json" < "$work/limit.json"
printf ' ' >> "$work/limit.json"
check_fails "a file one byte over 32 MiB" "导入文件超过 32 MiB" import "$work/empty.json" < "$work/limit.json"

# Redacted export.
check "export of an empty memory" $'{\n  "format": "pemko-nivar",\n  "version": 1,\n  "snapshot": {\n    "revision": 9,\n    "entities": [],\n    "relations": [],\n    "events": []\n  }\n}' \
  redact --mask < "$work/empty.json"
"$dev" redact < "$work/memory.json" > "$work/export.json"
! grep -qE 'hidden-name|sourceOfTruth|item-4711|"(mail|host|safe|host-ip|r-uses|r-safe|v-host)"' "$work/export.json"
check_true "export holds nothing SECRET, no source of truth and no vault id" $?
grep -q '"203.0.113.9"' "$work/export.json" && grep -q '"note": "billing"' "$work/export.json"
check_true "unmasked export keeps private values and notes" $?
merged=$("$dev" import "$work/memory.json" < "$work/export.json")
[[ $(grep -o '"entityId"' <<< "$merged" | wc -l) -eq 4 && $(grep -o '"sourceId"' <<< "$merged" | wc -l) -eq 3 ]]
check_true "the export re-imports as new records" $?
"$dev" redact --mask < "$work/memory.json" > "$work/masked.json"
grep -q '"name": "Me@Example.com"' "$work/masked.json" && grep -q '"name": "Asset 2"' "$work/masked.json" &&
  grep -q '"value": ""' "$work/masked.json" && ! grep -q '"events": \[$' "$work/masked.json" && ! grep -q billing "$work/masked.json"
check_true "masked export" $?

# Search and impact.
check "search by name adds neighbours, SECRET ones too" '["mail","host","safe"]' search VPS <<< "$memory"
check "search with blanks around the query" '["mail","host"]' search '  work ' <<< "$memory"
check "search never matches a SECRET name" '[]' search hidden-name <<< "$memory"
check "search a field as key and value" '["mail","host","safe"]' search 'ip "203' <<< "$memory"
check "impact one step" '["host"]' impact mail 1 <<< "$memory"
check "impact two steps, sorted" '["host","safe"]' impact mail 2 <<< "$memory"
check "impact zero steps" '[]' impact mail 0 <<< "$memory"
check_fails "impact with a bad step count" "hops must be an unsigned integer" impact mail -1 <<< "$memory"

finish portable
