#!/usr/bin/env bash
# Checks `vellamor-dev chat`, `health` and `warm` against the model-server
# double, started as its own program and scripted through its control port.
# Usage: model_test.sh <path to vellamor-dev>   (MODEL_PEER: path to model-peer)
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
peer_bin="${MODEL_PEER:?MODEL_PEER must name the model-peer program}"

ports=$(mktemp)
peer_pid=""
trap '[[ -n "$peer_pid" ]] && kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null; rm -f "$ports"' EXIT
start_peer "$peer_bin" "$ports"

ctl() { curl -s -X "$1" "$control$2" ${3:+-d "$3"}; }
requests() { ctl GET /requests; }

chat_request() {  # kind base format [key]
  printf '{"config":{"kind":"%s","baseUrl":"%s","model":"qwen3.5:2b-q4_K_M","apiKey":"%s","responseFormat":"%s"},' \
    "$1" "$2" "${4:-}" "$3"
  printf '"messages":[{"role":"user","content":"续费 example.com"}],"schema":null}'
}
config() {  # kind base model
  printf '{"kind":"%s","baseUrl":"%s","model":"%s","apiKey":"","responseFormat":"prompt"}' "$1" "$2" "$3"
}

ctl POST /reset > /dev/null
ctl POST /state '{"reply":"  {\"entitiesToCreate\":[]} "}' > /dev/null
check "reply text exactly as received" '"  {\"entitiesToCreate\":[]} "' chat <<< "$(chat_request ollama "$url///" prompt)"
[[ $(requests) == *'"target":"/api/chat"'* && $(requests) != *'//api'* ]]
check_true "several trailing slashes reach one /api/chat" $? "$(requests)"
[[ $(requests) != *Authorization* ]]
check_true "an empty key sends no Authorization header" $?

ctl POST /reset > /dev/null
check_fails "a key with a line break sends nothing" '无法连接模型；请在设置中准备模型或检查连接' \
  chat <<< "$(chat_request ollama "$url" prompt 'k\r\nX: 1')"
[[ $(requests) == "[]" ]]
check_true "nothing reached the server" $? "$(requests)"

ctl POST /script '{"path":"/api/chat","status":302,"headers":{"Location":"/elsewhere"}}' > /dev/null
check_fails "302 is not followed" '模型返回 HTTP 302；请检查地址、模型名称和兼容格式' \
  chat <<< "$(chat_request ollama "$url" prompt)"
ctl POST /script '{"path":"/api/chat","hang":true}' > /dev/null
check_fails "a hang ends at the lowered limit" '模型响应超时，原文已保留' \
  chat --limit-ms=300 <<< "$(chat_request ollama "$url" prompt)"
ctl POST /script '{"path":"/v1/chat/completions","json":{"choices":[]}}' > /dev/null
check_fails "OpenAI-compatible reply without choices" '模型没有返回文本提案' \
  chat <<< "$(chat_request openai-compatible "$url/v1" json_object)"
ctl POST /script '{"path":"/api/chat","json":{"message":{"content":"ok"}},"pad_to":1048577,"chunk":65536}' > /dev/null
check_fails "1,048,577 bytes" '模型响应超过大小限制' chat <<< "$(chat_request ollama "$url" prompt)"

ctl POST /reset > /dev/null
taskset -c 0,1 "$dev" chat <<< "$(chat_request ollama "$url" prompt)" > /dev/null
[[ $(requests) == *'\"num_thread\":2,'* ]]
check_true "two CPUs give two threads in the body" $? "$(requests)"

ctl POST /state '{"models":["llama3:latest"]}' > /dev/null
check "tagged name listed" 'true' health <<< "$(config ollama "$url" llama3:latest)"
check "name without its tag" 'false' health <<< "$(config ollama "$url" llama3)"
check_fails "invalid configuration" '模型配置无效' health <<< "$(config other "$url" llama3)"

ctl POST /reset > /dev/null
check "warm-up of another kind sends nothing" 'null' warm <<< "$(config ollama "$url" llama3)"
[[ $(requests) == "[]" ]]
check_true "no request for another kind" $?
check "warm-up of the local model" 'null' warm --local-address="$url" \
  <<< "$(config local http://127.0.0.1:11435 qwen3.5:2b-q4_K_M)"
[[ $(requests) == *'"target":"/api/tags"'*'"target":"/api/generate"'* ]]
check_true "list, then generate" $? "$(requests)"
ctl POST /script '{"path":"/api/generate","status":500,"json":{"error":"x"}}' > /dev/null
check_fails "generate answers 500" '模型返回 HTTP 500；请检查地址、模型名称和兼容格式' warm --local-address="$url" \
  <<< "$(config local http://127.0.0.1:11435 qwen3.5:2b-q4_K_M)"

# Page preview mode calls the double from another origin.
preflight=$(curl -s -i -X OPTIONS -H 'Origin: http://localhost:4173' -H 'Access-Control-Request-Method: POST' \
  -H 'Access-Control-Request-Headers: content-type,authorization' "$url/api/chat")
[[ "$preflight" == *"204"* && "$preflight" == *"Access-Control-Allow-Origin: *"* &&
   "$preflight" == *"Access-Control-Allow-Headers: content-type,authorization"* ]]
check_true "CORS preflight answered" $? "$preflight"
[[ $(curl -s -i "$url/api/version") == *"Access-Control-Allow-Origin: *"* ]]
check_true "replies carry Access-Control-Allow-Origin" $?

finish model
