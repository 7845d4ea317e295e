#!/usr/bin/env bash
# Checks staging, revising, confirming and undoing a proposal through
# vellamor-dev, and the whole road of one capture through a real vault, as a
# user of its command line would.
# Usage: confirm_test.sh <path to vellamor-dev>
set -u
dev="$1"
pass=0
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check NAME EXPECTED-STDOUT ARGS... <<< INPUT   (exact output)
check() {
  local name="$1" expected="$2"
  shift 2
  local out
  out=$("$dev" "$@" 2>&1)
  local status=$?
  if [[ $status -eq 0 && "$out" == "$expected" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: status $status, output: $out" >&2
  fi
}

# check_end NAME EXPECTED-END ARGS... <<< INPUT   (the output ends so)
check_end() {
  local name="$1" expected="$2"
  shift 2
  local out
  out=$("$dev" "$@" 2>&1)
  local status=$?
  if [[ $status -eq 0 && "$out" == *"$expected" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: status $status, output: $out" >&2
  fi
}

# check_match NAME REGEX ARGS... <<< INPUT   (the output matches)
check_match() {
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

# check_fails NAME EXPECTED-STDERR ARGS... <<< INPUT   (exact message)
check_fails() {
  local name="$1" expected="$2"
  shift 2
  local err
  err=$("$dev" "$@" 2>&1 >/dev/null)
  local status=$?
  if [[ $status -eq 1 && "$err" == "$expected" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: status $status, stderr: $err" >&2
  fi
}

# The memory: Acme (F), registered with a mail address, and an old server (G)
# that hosts Acme and has a review.
at='2026-01-01T00:00:00+00:00'
entity() { printf '{"id":"%s","name":"%s","templateId":null,"category":"%s","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":"%s","updatedAt":"%s"}' "$1" "$2" "$3" "$at" "${4:-$at}"; }
rel() { printf '{"id":"%s","sourceId":"%s","type":"%s","targetId":"%s","note":null,"privacy":"PRIVATE","createdAt":"%s"}' "$1" "$2" "$3" "$4" "$at"; }
review='{"id":"v-old","entityId":"e-old","type":"REVIEW","dueAt":null,"recurrence":null,"policy":null,"status":"UNKNOWN","note":null}'
lists='"entities":['"$(entity e-acme Acme Service),$(entity e-mail main@example.com Email),$(entity e-old 旧服务器 Server)"'],"relations":['"$(rel r-acme-mail e-acme REGISTERED_WITH e-mail),$(rel r-old e-old HOSTS e-acme)"'],"events":['"$review"']'
text='新建 Beta 服务，它依赖 Acme；Acme 现在是年付；删除旧服务器'
capture() { printf '{"id":"c1","rawText":"%s","inputType":"text","timestamp":"%s","status":"%s"}' "$text" "$at" "${1:-PENDING}"; }

# The model's proposal: creates Beta (E), updates Acme, deletes the old server.
beta='{"ref":"beta","name":"Beta","type":"Service","status":"ACTIVE","attributes":{},"notes":"","evidence":"新建 Beta 服务"}'
update() { printf '{"id":"%s",%s"name":"Acme","type":"Service","status":"ACTIVE","attributes":{"billing":"年付"},"notes":"","evidence":"Acme 现在是年付"}' "$1" "${2:+\"expectedUpdatedAt\":\"$2\",}"; }
link='{"from":"beta","to":"e-acme","type":"DEPENDS_ON","note":"","evidence":"它依赖 Acme"}'
drop() { printf '{"id":"e-old",%s"evidence":"删除旧服务器"}' "${1:+\"expectedUpdatedAt\":\"$1\",}"; }
proposal() { printf '{"entitiesToCreate":[%s],"entitiesToUpdate":[%s],"relationsToCreate":[%s],"eventsToCreate":[],"uncertainty":[]%s}' "$beta" "$1" "$link" "${2:+,\"entitiesToDelete\":[$2]}"; }
unstamped=$(proposal "$(update e-acme)" "$(drop)")
stamped=$(proposal "$(update e-acme $at)" "$(drop $at)")
record() { printf '{"id":"p1","captureId":"c1","status":"%s","content":%s,"provider":"qwen","createdAt":"%s","entityIds":[],"baseRevision":%s}' "$1" "$2" "$at" "$3"; }
snapshot() { printf '{"revision":%s,%s,"captures":[%s],"proposals":[%s]}' "$1" "$lists" "$2" "$3"; }

# ------------------------------------------------------------ stage
# The earlier pending proposal of the capture is dismissed. The trial
# application draws new-1 … new-3; the new record takes new-4.
check "stage stamps and stores" \
  '{"snapshot":'"$(snapshot 7 "$(capture)" "$(record DISMISSED "$stamped" 6),$(record PENDING "$stamped" 8 | sed 's/"id":"p1"/"id":"new-4"/')")"',"unlinkIds":[],"save":true}' \
  stage --fixed <<< '{"snapshot":'"$(snapshot 7 "$(capture)" "$(record PENDING "$stamped" 6)")"',"captureId":"c1","content":'"$unstamped"',"provider":"qwen"}'
check_fails "stage for an unknown capture" '原始输入不存在或已处理' \
  stage <<< '{"snapshot":'"$(snapshot 7 "$(capture)" "")"',"captureId":"c9","content":'"$unstamped"',"provider":"qwen"}'
check_fails "stage a stale update" '记忆已变化，请重新解析' \
  stage <<< '{"snapshot":'"$(snapshot 7 "$(capture)" "")"',"captureId":"c1","content":'"$(proposal "$(update e-acme 2025-01-01)")"',"provider":"qwen"}'
check_fails "stage without evidence" '提案缺少原文依据' \
  stage <<< '{"snapshot":'"$(snapshot 7 "$(capture)" "")"',"captureId":"c1","content":'"$(proposal "" "" | sed 's/新建 Beta 服务/新建 Gamma/')"',"provider":"qwen"}'
check_fails "stage unknown option" 'unknown option --cheap' stage --cheap <<< '{}'

# ------------------------------------------------------------ revise
without_removal=$(proposal "$(update e-acme $at)")
check "revise keeps the new version as it comes" \
  '{"snapshot":'"$(snapshot 9 "$(capture)" "$(record PENDING "$without_removal" 10)")"',"unlinkIds":[],"save":true}' \
  revise <<< '{"snapshot":'"$(snapshot 9 "$(capture)" "$(record PENDING "$stamped" 7)")"',"proposalId":"p1","content":'"$without_removal"'}'
check_fails "revise a removal after a save" '记忆库已变化，请重新解析后确认删除' \
  revise <<< '{"snapshot":'"$(snapshot 8 "$(capture)" "$(record PENDING "$stamped" 7)")"',"proposalId":"p1","content":'"$stamped"'}'
check_fails "revise with an added update" '修改目标已变化，请重新解析' \
  revise <<< '{"snapshot":'"$(snapshot 7 "$(capture)" "$(record PENDING "$without_removal" 7)")"',"proposalId":"p1","content":'"$(proposal "$(update e-acme $at),$(update e-mail $at)")"'}'
check_fails "revise a dismissed proposal" '提案不存在或已处理' \
  revise <<< '{"snapshot":'"$(snapshot 7 "$(capture)" "$(record DISMISSED "$stamped" 7)")"',"proposalId":"p1","content":'"$stamped"'}'

# ------------------------------------------------------------ confirm and undo
staged=$(snapshot 7 "$(capture)" "$(record PENDING "$stamped" 7)")
check_end "confirm returns the removed entity" '"unlinkIds":["e-old"],"save":true}' \
  confirm --fixed <<< '{"snapshot":'"$staged"',"proposalId":"p1","content":'"$stamped"'}'
confirmed=$("$dev" confirm --fixed <<< '{"snapshot":'"$staged"',"proposalId":"p1","content":'"$stamped"'}')
# What the save stores: the same snapshot one revision up.
saved=$(printf '%s' "$confirmed" | sed -e 's/^{"snapshot":{"revision":7,/{"revision":8,/' -e 's/,"unlinkIds":\[[^]]*\],"save":true}$//')
check "confirm twice asks for no save" '{"snapshot":'"$saved"',"unlinkIds":[],"save":false}' \
  confirm <<< '{"snapshot":'"$saved"',"proposalId":"p1","content":'"$stamped"'}'
check_fails "confirm a dismissed proposal" '提案已撤回' \
  confirm <<< '{"snapshot":'"$(snapshot 7 "$(capture)" "$(record DISMISSED "$stamped" 7)")"',"proposalId":"p1","content":'"$stamped"'}'
check_fails "confirm for a dismissed capture" '原文已处理' \
  confirm <<< '{"snapshot":'"$(snapshot 7 "$(capture DISMISSED)" "$(record PENDING "$stamped" 7)")"',"proposalId":"p1","content":'"$stamped"'}'
check_fails "confirm an unknown proposal" '提案不存在' \
  confirm <<< '{"snapshot":'"$staged"',"proposalId":"p9","content":'"$stamped"'}'
# Undo right after the confirm's save: the created Beta (new-1) goes, the
# memory and the ledger are as staged, the record waits again at revision 9.
check "undo restores the memory" \
  '{"snapshot":{"revision":8,"entities":['"$(entity e-mail main@example.com Email),$(entity e-acme Acme Service),$(entity e-old 旧服务器 Server)"'],"relations":['"$(rel r-acme-mail e-acme REGISTERED_WITH e-mail),$(rel r-old e-old HOSTS e-acme)"'],"events":['"$review"'],"captures":['"$(capture)"'],"proposals":['"$(record PENDING "$stamped" 9)"']},"unlinkIds":["new-1"],"save":true}' \
  undo <<< '{"snapshot":'"$saved"',"proposalId":"p1"}'
check_fails "undo after a later save" '记忆库已有新的操作，不能覆盖后续变更；请用新提案修正' \
  undo <<< '{"snapshot":'"${saved/\"revision\":8,/\"revision\":9,}"',"proposalId":"p1"}'
check_fails "undo a pending proposal" '这次变更不能撤销' \
  undo <<< '{"snapshot":'"$staged"',"proposalId":"p1"}'

# ------------------------------------------------------------ the whole road through a vault
# flow_input TEXT PROPOSAL [no-memory]
flow_input() {
  local memory=',"memory":{'"$lists"'}'
  [[ $# -gt 2 ]] && memory=''
  printf '{"password":"correct horse battery staple"%s,"text":"%s","proposal":%s,"provider":"qwen"}' "$memory" "$1" "$2"
}
check "flow with fixed ids" \
  '{"steps":[{"step":"memory","revision":1,"unlinkIds":[]},{"step":"capture","revision":2,"unlinkIds":[]},{"step":"stage","revision":3,"unlinkIds":[]},{"step":"confirm","revision":4,"unlinkIds":["e-old"]},{"step":"undo","revision":5,"unlinkIds":["new-6"]}],"restored":true,"status":"PENDING","baseRevision":5}' \
  flow "$work/fixed" --cheap --fixed <<< "$(flow_input "$text" "$unstamped")"
# Again on the same vault (new random ids, the memory as stored): it is
# unlocked, not created, and the revisions go on.
check_match "flow on an existing vault" \
  '\{"step":"undo","revision":9,"unlinkIds":\["[0-9a-f-]{36}"\]\}\],"restored":true,"status":"PENDING","baseRevision":9\}$' \
  flow "$work/fixed" --cheap <<< "$(flow_input "$text" "$unstamped" no-memory)"
# A vault created at the real key-derivation cost, with random ids.
check_end "flow at the real cost" '"restored":true,"status":"PENDING","baseRevision":5}' \
  flow "$work/real" <<< "$(flow_input "$text" "$unstamped")"

# A refused step stores nothing: the vault file stays byte for byte.
before=$(sha256sum < "$work/fixed/nivar.sqlite")
check_fails "flow with a blank text" '请输入 1–10000 字的记忆' \
  flow "$work/fixed" --cheap <<< "$(flow_input "  " "$unstamped" no-memory)"
check_fails "flow with a wrong password" '认证失败：密码错误或数据被篡改' \
  flow "$work/fixed" --cheap <<< "$(flow_input "$text" "$unstamped" no-memory | sed 's/correct horse/wrong horse/')"
after=$(sha256sum < "$work/fixed/nivar.sqlite")
if [[ "$before" == "$after" ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL refused flows changed the vault" >&2; fi
check_fails "flow without a directory" 'usage: flow <dir> [--cheap] [--fixed]' flow <<< '{}'

echo "confirm: $pass passed, $fail failed"
[[ $fail -eq 0 ]]
