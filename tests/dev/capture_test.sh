#!/usr/bin/env bash
# Checks the proposal and capture-ledger records through vellamor-dev, as a
# user of its command line would.
# Usage: capture_test.sh <path to vellamor-dev>
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

five='{"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]}'
undo='{"appliedRevision":12,"before":{"entities":[],"relations":[],"events":[]},"after":{"entities":[],"relations":[],"events":[]}}'
record='{"id":"p1","captureId":"c1","status":"PENDING","content":'"$five"',"provider":"q","createdAt":"2024-01-02","entityIds":[]}'
capture='{"id":"c1","rawText":"Alpha","inputType":"text","timestamp":"2024-01-02T03:04:05+00:00","status":"PENDING"}'

# The reader texts that the desktop shows, read from a command argument (a parsed value).
check_fails "empty object" 'missing field `entitiesToCreate`' read Proposal --via-value <<< '{}'
check "five empty lists from a value" "$five" read Proposal --via-value <<< "$five"
written=$("$dev" read Proposal --via-value <<< '[[],[],[],[],[]]')
keys=$(grep -o '"[A-Za-z]*":' <<< "$written" | wc -l)
[[ $keys -eq 5 && "$written" == "$five" ]]
check_true "five empty lists write five keys" $? "keys: $keys, output: $written"
check_fails "missing list" 'missing field `entitiesToCreate`' read Proposal --via-value <<< '{"uncertainty":[]}'
check_fails "unknown key" 'unknown field `Uncertainty`, expected one of `entitiesToCreate`, `entitiesToUpdate`, `relationsToCreate`, `eventsToCreate`, `uncertainty`, `entitiesToDelete`, `relationsToDelete`, `eventsToDelete`' \
  read Proposal --via-value <<< '{"Uncertainty":[]}'
check_fails "null list" 'invalid type: null, expected a sequence' read Proposal --via-value <<< '{"entitiesToCreate":null}'
check_fails "array of four" 'invalid length 4, expected struct Proposal with 8 elements' read Proposal --via-value <<< '[[],[],[],[]]'
check_fails "array of nine" 'invalid length 9, expected fewer elements in array' read Proposal --via-value <<< '[[],[],[],[],[],[],[],[],[]]'
check "array of five" "$five" read Proposal <<< '[[],[],[],[],[]]'
check "empty delete list left out" "$five" read Proposal <<< '{"entitiesToDelete":[],"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]}'
check "value form sorts keys" '{"entitiesToCreate":[],"entitiesToUpdate":[],"eventsToCreate":[],"relationsToCreate":[],"uncertainty":[]}' \
  read Proposal --out=value <<< "$five"
check_fails "repeated key in text" 'duplicate field `uncertainty` at line 1 column 119' \
  read Proposal <<< '{"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[],"uncertainty":[]}'
check "repeated attribute keeps the later" '{"name":"n","type":"Email","status":"ACTIVE","attributes":{"a":2,"b":3},"notes":"","evidence":"e"}' \
  read ProposedEntity <<< '{"name":"n","type":"Email","status":"ACTIVE","attributes":{"b":1,"a":2,"b":3},"notes":"","evidence":"e"}'
check_fails "entity array empty" 'invalid length 3, expected struct ProposedEntity with 10 elements' read ProposedEntity --via-value <<< '[]'
check "relation array" '{"from":"a","to":"b","type":"USES","note":"","evidence":"e"}' read ProposedRelation <<< '["a","b","USES","","e"]'
check_fails "event array of six" 'invalid length 6, expected struct ProposedEvent with 7 elements' read ProposedEvent --via-value <<< '["e","REVIEW","","unknown","",""]'
check_fails "removal of two" 'invalid length 2, expected struct ProposedRemoval with 3 elements' read ProposedRemoval --via-value <<< '["e2","drop"]'
check "removal null version" '{"id":"e2","evidence":"drop"}' read ProposedRemoval <<< '["e2",null,"drop"]'
check "capture array" "$capture" read Capture <<< '["c1","Alpha","text","2024-01-02T03:04:05+00:00","PENDING"]'
check "record nulls left out" "$record" \
  read ProposalRecord <<< '["p1","c1","PENDING",[[],[],[],[],[]],"q","2024-01-02",[],null,null]'
check_fails "record of six" 'invalid length 6, expected struct ProposalRecord with 9 elements' \
  read ProposalRecord --via-value <<< '["p1","c1","PENDING",[[],[],[],[],[]],"q","t"]'
check "undo array" "$undo" read ProposalUndo <<< '[12,[[],[],[]],[[],[],[]]]'
check "change records pretty" $'{\n  "entities": [],\n  "relations": [],\n  "events": []\n}' read ChangeRecords --out=pretty <<< '[[],[],[]]'

# The ledger rules and the list limits.
check "valid ledger" ok validate-ledger <<< '{"captures":['"$capture"'],"proposals":['"$record"']}'
check_fails "record without capture" '无效提案记录' validate-ledger <<< '{"proposals":['"$record"']}'
check_fails "capture date" '日期必须为 YYYY-MM-DD 或 RFC3339' \
  validate-ledger <<< '{"captures":[{"id":"c1","rawText":"x","inputType":"text","timestamp":"2024/01/02","status":"PENDING"}]}'
check_fails "remarks only" '提案没有可保存的记忆' proposal-limits <<< '[[],[],[],[],["?"]]'

finish capture
