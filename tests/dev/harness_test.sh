#!/usr/bin/env bash
# Checks vellamor-dev from outside, as a user of its command line would.
# Usage: harness_test.sh <path to vellamor-dev>
set -u
dev="$1"
pass=0
fail=0

# expect NAME EXPECTED-STDOUT-REGEX -- ARGS... <<< INPUT
check() {
  local name="$1" pattern="$2"
  shift 2
  local out
  out=$("$dev" "$@" 2>&1)
  local status=$?
  if [[ $status -eq 0 && "$out" =~ $pattern ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: status $status, output: $out" >&2
  fi
}

# check_fails NAME EXPECTED-STDERR-REGEX ARGS...
check_fails() {
  local name="$1" pattern="$2"
  shift 2
  local err
  err=$("$dev" "$@" 2>&1 >/dev/null)
  local status=$?
  if [[ $status -eq 1 && "$err" =~ $pattern ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: status $status, stderr: $err" >&2
  fi
}

ts='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00'

check "entity defaults" \
  "^\{\"id\":\"e1\",\"name\":\"n\",\"templateId\":null,\"category\":\"\",\"status\":\"ACTIVE\",\"privacy\":\"PRIVATE\",\"tags\":\[\],\"fields\":\[\],\"createdAt\":\"$ts\",\"updatedAt\":\"$ts\"\}$" \
  read Entity <<< '{"id":"e1","name":"n"}'
check "entity as value has sorted keys" \
  "^\{\"category\":\"\",\"createdAt\":\"$ts\",\"fields\":\[\],\"id\":\"e1\",\"name\":\"n\",\"privacy\":\"PRIVATE\",\"status\":\"ACTIVE\",\"tags\":\[\],\"templateId\":null,\"updatedAt\":\"$ts\"\}$" \
  read Entity --out=value <<< '{"id":"e1","name":"n"}'
check_fails "repeated key in text" "duplicate field \`name\`" \
  read Entity <<< '{"id":"e1","name":"a","name":"b"}'
check "repeated key through a value keeps the later" '"name":"b"' \
  read Entity --via-value <<< '{"id":"e1","name":"a","name":"b"}'
check "pretty relation" $'^\\{\n  "id": "r1",\n  "sourceId": "a",' \
  read Relation --out=pretty <<< '["r1","a","USES","b",null]'
check_fails "unknown key" 'unknown field `type`, expected one of `id`, `name`' \
  read Entity <<< '{"id":"e1","name":"n","type":"x"}'
check "equal tells 1 from 1.0" '^false$' equal <<< '[1, 1.0]'
check "equal ignores member order" '^true$' equal <<< '[{"a":1,"b":[2]}, {"b":[2],"a":1}]'
check "now" "^$ts\$" now < /dev/null
check "id" '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$' id < /dev/null

echo "harness: $pass passed, $fail failed"
[[ $fail -eq 0 ]]
