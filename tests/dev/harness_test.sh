#!/usr/bin/env bash
# Checks vellamor-dev from outside, as a user of its command line would.
# Usage: harness_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ts='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00'

check_match "entity defaults" \
  "^\{\"id\":\"e1\",\"name\":\"n\",\"templateId\":null,\"category\":\"\",\"status\":\"ACTIVE\",\"privacy\":\"PRIVATE\",\"tags\":\[\],\"fields\":\[\],\"createdAt\":\"$ts\",\"updatedAt\":\"$ts\"\}$" \
  read Entity <<< '{"id":"e1","name":"n"}'
check_match "entity as value has sorted keys" \
  "^\{\"category\":\"\",\"createdAt\":\"$ts\",\"fields\":\[\],\"id\":\"e1\",\"name\":\"n\",\"privacy\":\"PRIVATE\",\"status\":\"ACTIVE\",\"tags\":\[\],\"templateId\":null,\"updatedAt\":\"$ts\"\}$" \
  read Entity --out=value <<< '{"id":"e1","name":"n"}'
check_fails_match "repeated key in text" "duplicate field \`name\`" \
  read Entity <<< '{"id":"e1","name":"a","name":"b"}'
check_match "repeated key through a value keeps the later" '"name":"b"' \
  read Entity --via-value <<< '{"id":"e1","name":"a","name":"b"}'
check_match "pretty relation" $'^\\{\n  "id": "r1",\n  "sourceId": "a",' \
  read Relation --out=pretty <<< '["r1","a","USES","b",null]'
check_fails_match "unknown key" 'unknown field `type`, expected one of `id`, `name`' \
  read Entity <<< '{"id":"e1","name":"n","type":"x"}'
check_match "equal tells 1 from 1.0" '^false$' equal <<< '[1, 1.0]'
check_match "equal ignores member order" '^true$' equal <<< '[{"a":1,"b":[2]}, {"b":[2],"a":1}]'
check_match "now" "^$ts\$" now < /dev/null
check_match "id" '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$' id < /dev/null

# The heap grows on huge pages as if the caller had asked for it, and the
# restart that sets it up leaves the environment as the caller gave it: its
# own choice of that setting holds.
heap_case() {  # heap_case NAME EXPECTED ENV-ARGUMENTS...
  local name="$1" expected="$2" out status
  shift 2
  out=$(env "$@" "$dev" heap < /dev/null 2>&1)
  status=$?
  [[ $status -eq 0 && "$out" == "$expected" ]]
  check_true "$name" $? "status $status, output: $out"
}
asked=$(env GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$dev" heap < /dev/null | grep -o '"hugePages":[a-z]*')
heap_case "heap with nothing set" "{$asked,\"tunables\":null}" -u GLIBC_TUNABLES
heap_case "heap beside another setting" "{$asked,\"tunables\":\"glibc.malloc.tcache_count=7\"}" \
  GLIBC_TUNABLES=glibc.malloc.tcache_count=7
heap_case "heap with an empty setting" "{$asked,\"tunables\":\"\"}" GLIBC_TUNABLES=
heap_case "heap as the caller chose" '{"hugePages":false,"tunables":"glibc.malloc.hugetlb=0"}' \
  GLIBC_TUNABLES=glibc.malloc.hugetlb=0

finish harness
