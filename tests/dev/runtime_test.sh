#!/usr/bin/env bash
# Checks `vellamor-dev runtime` and the desktop's prepare_local_model from
# outside, with the fake model server installed in a data directory. The
# fake serves the fixed port 11435: CTest runs this script under a lock.
# Usage: runtime_test.sh <path to vellamor-dev>   (FAKE_RUNTIME: the fake-runtime program)
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
fake="${FAKE_RUNTIME:?FAKE_RUNTIME must name the fake-runtime program}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A data directory with the fake server and its script.
install() {
  mkdir -p "$1/runtime-ollama-0.35.0/bin"
  cp "$fake" "$1/runtime-ollama-0.35.0/bin/ollama"
  printf '%s' "$2" > "$1/runtime-ollama-0.35.0/bin/script.json"
}

check_fails "start without the server's program" "默认模型尚未准备，请在设置中点击下载并准备" runtime start "$tmp/none" < /dev/null
check_fails "prepare without it" "一键本地运行时目前支持 Windows x64；其他平台请在设置中使用现有 Ollama" \
  runtime prepare "$tmp/none" < /dev/null
check_fails "an unsupported model first" "Nivar Local 使用固定本机地址和已支持的小模型" \
  runtime prepare "$tmp/none" llama3 < /dev/null

install "$tmp/present" '{"models":["qwen3.5:4b-q4_K_M"]}'
check "a model already present: two reports, no pull" '{"stage":"启动本地运行时","completed":0,"total":0}
{"stage":"模型已就绪","completed":1,"total":1}
null' runtime prepare "$tmp/present" < /dev/null
log="$tmp/present/runtime-ollama-0.35.0/bin/requests.log"
check_true "no pull was sent" "$(! grep -q pull "$log"; echo $?)" "$(cat "$log")"
record="$tmp/present/runtime-ollama-0.35.0/bin/record.json"
grep -q '"argv":\["[^"]*/runtime-ollama-0.35.0/bin/ollama","serve"\]' "$record" &&
  grep -q '"env":\[\["OLLAMA_HOST","127.0.0.1:11435"\],\["OLLAMA_MODELS","[^"]*/present/models"\],\["OLLAMA_NO_CLOUD","1"\],\["OLLAMA_NUM_PARALLEL","1"\],\["OLLAMA_MAX_LOADED_MODELS","1"\],\["OLLAMA_KEEP_ALIVE","10m"\]\]' "$record" &&
  grep -q '"stdio":\["/dev/null","/dev/null","/dev/null"\]' "$record" && grep -q '"fds":\[\]' "$record"
check_true "serve, the six variables, null streams, no other descriptor" $? "$(cat "$record")"
pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$record")
check_true "the server is stopped with the command" "$([[ -n "$pid" && ! -e /proc/$pid ]]; echo $?)" "pid $pid"

install "$tmp/pull" '{"pull_body":"{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling\",\"completed\":3,\"total\":9}\n","pull_adds":"qwen3.5:2b-q4_K_M"}'
check "a pull reported line by line" '{"stage":"启动本地运行时","completed":0,"total":0}
{"stage":"pulling manifest","completed":0,"total":0}
{"stage":"pulling","completed":3,"total":9}
{"stage":"模型已就绪","completed":1,"total":1}
null' runtime prepare "$tmp/pull" qwen3.5:2b-q4_K_M < /dev/null

# {"status":"x"} and spaces: 16,385 bytes with its line feed, one too many.
long=$(printf '{\\"status\\":\\"x\\"}%16370s' '')
install "$tmp/long" '{"pull_body":"'"$long"'\n"}'
check_fails "a pull line of 16,385 bytes" "模型下载响应过长" runtime prepare "$tmp/long" < /dev/null
install "$tmp/error" '{"pull_body":"{\"error\":\"no space left\"}\n"}'
check_fails "a pull error" "默认模型下载失败，请检查网络后重试" runtime prepare "$tmp/error" < /dev/null
install "$tmp/ends" '{"exit":true}'
check_fails "a server that ends at once" "本地模型启动失败；请检查端口 11435 是否被占用" runtime start "$tmp/ends" < /dev/null
install "$tmp/slow" '{"version_404":1000}'
check_fails "no 2xx within the attempts" "本地模型启动超时" runtime start "$tmp/slow" --probe-attempts=3 < /dev/null

# The desktop command sends each report to the page as it comes.
c="$tmp/desktop"
"$dev" invoke "$c" --cheap <<< '{"command":"initialize_vault","args":{"password":"correct horse battery staple"}}' > /dev/null
install "$c" '{"pull_body":"{\"status\":\"pulling manifest\"}\n","pull_adds":"qwen3.5:4b-q4_K_M"}'
check_match "prepare_local_model emits nivar-model-progress" \
  'EFFECT emit nivar-model-progress \{"stage":"启动本地运行时","completed":0,"total":0\}
EFFECT emit nivar-model-progress \{"stage":"pulling manifest","completed":0,"total":0\}
EFFECT emit nivar-model-progress \{"stage":"模型已就绪","completed":1,"total":1\}
OK null$' invoke "$c" --cheap <<< '{"command":"unlock_vault","args":{"password":"correct horse battery staple"}}
{"command":"prepare_local_model"}'

finish "runtime"
