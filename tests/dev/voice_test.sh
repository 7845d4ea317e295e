#!/usr/bin/env bash
# Checks `vellamor-dev voice` from outside: readiness, the recording checks,
# transcription through the fake transcriber (cancelled before and during a
# run) and the speech-model download from an HTTPS file host with a test CA,
# resumed after the host closed the first reply early.
# Usage: voice_test.sh <path to vellamor-dev>   (FAKE_TRANSCRIBER, FILE_PEER: the programs)
set -u
dev="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
fake="${FAKE_TRANSCRIBER:?FAKE_TRANSCRIBER must name the fake-transcriber program}"
file_peer="${FILE_PEER:?FILE_PEER must name the file-peer program}"
tmp=$(mktemp -d)
peer_pid=
trap '[[ -n "$peer_pid" ]] && { kill "$peer_pid"; wait "$peer_pid"; } 2>/dev/null; rm -rf "$tmp"' EXIT

# A recording of $1 bytes in all whose sample bytes are all $2 (octal), after
# the canonical 16 kHz mono 16-bit PCM header.
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
wav() {
  printf 'RIFF'; le32 $(($1 - 8)); printf 'WAVEfmt '; le32 16; printf '\x01\x00\x01\x00'; le32 16000; le32 32000
  printf '\x02\x00\x10\x00data'; le32 $(($1 - 44))
  head -c $(($1 - 44)) /dev/zero | tr '\0' "\\$2"
}
wav 32044 020 > "$tmp/loud.wav"
wav 32044 000 > "$tmp/silent.wav"
wav 11243 020 > "$tmp/short.wav"
wav 11244 020 > "$tmp/shortest.wav"

d="$tmp/data"
mkdir -p "$d"
not_ready='{"supported":false,"ready":false,"model":"Whisper Small Q5_1","prerequisite":null}'
check "nothing installed" "$not_ready" voice status "$d" < /dev/null
tool_dir="$d/runtime-whisper-b5130/Release"
mkdir -p "$tool_dir" "$d/voice-models"
cp "$fake" "$tool_dir/whisper-cli"
truncate -s 190085486 "$d/voice-models/ggml-small-q5_1.bin"
check "a model one byte short" "$not_ready" voice status "$d" < /dev/null
truncate -s 190085487 "$d/voice-models/ggml-small-q5_1.bin"
check "the tool and a model of the exact size" \
  '{"supported":false,"ready":true,"model":"Whisper Small Q5_1","prerequisite":null}' voice status "$d" < /dev/null

check "11,244 bytes pass" "null" voice check < "$tmp/shortest.wav"
check_fails "11,243 bytes" "录音需在 0.35–60 秒之间" voice check < "$tmp/short.wav"
check_fails "silence" "没有听到声音，请检查麦克风或重新录音" voice check < "$tmp/silent.wav"
check_fails "a text is no recording" "录音需在 0.35–60 秒之间" voice check <<< "hello"

check "segments joined, then trimmed" '"续费 域名"' voice transcript <<< '{"transcription":[{"text":" 续费"},{"text":" 域名"}]}'
check_fails "no array" "语音模型没有返回文字" voice transcript <<< '{"transcription":{}}'

scratch_left() { find "$d" -maxdepth 1 -name 'voice-*' ! -name voice-models | wc -l; }
check "a transcription" '"你好"' voice transcribe "$d" --language=auto < "$tmp/loud.wav"
record="$tool_dir/record.json"
grep -q '"argv":\[[^]]*"-l","auto","-t","[1-8]","-bs","1","-bo","1","-nf","-np","-nt"\]' "$record"
check_true "the tool's arguments end as fixed" $? "$(cat "$record")"
grep -q '"stdio":\["/dev/null","/dev/null","/dev/null"\]' "$record" && grep -q '"fds":\[\]' "$record"
check_true "null standard streams and no other descriptor" $? "$(cat "$record")"
check_true "no scratch directory is left" "$(( $(scratch_left) ))"

rm -f "$record"
check_fails "a counter raised before the call" "转写已取消" voice transcribe "$d" --cancel-before < "$tmp/loud.wav"
check_true "nothing was started" "$([[ ! -e "$record" ]]; echo $?)"
echo sleep > "$tool_dir/behaviour"
check_fails "a cancel while the tool runs" "转写已取消" voice transcribe "$d" --cancel-after-ms=300 < "$tmp/loud.wav"
# On a loaded machine the cancel may come before the tool has written its
# record; that no copy of the tool is left running holds either way.
pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$record" 2>/dev/null)
check_true "the tool was killed" "$([[ ( -z "$pid" || ! -e /proc/$pid ) ]] && ! pgrep -f "$tool_dir/whisper-cli" >/dev/null; echo $?)" "pid ${pid:-unrecorded}"
check_true "no scratch directory after the cancel" "$(( $(scratch_left) ))"
check_fails "the time limit" "转写超时，请缩短录音后重试" voice transcribe "$d" --limit-ms=200 < "$tmp/loud.wav"
check_fails "a language in capitals" "不支持的转写语言" voice transcribe "$d" --language=ZH < "$tmp/loud.wav"
rm -f "$tool_dir/behaviour"

# ---------------------------------------------------------------- the model download

(cd "$tmp" && printf 'subjectAltName=IP:127.0.0.1\n' > ext &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj /CN=127.0.0.1 &&
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile ext) \
  > /dev/null 2>&1 || { echo "openssl could not make the test CA" >&2; exit 1; }
size=300000
head -c $size /dev/urandom > "$tmp/model.bin"
sha=$(sha256sum "$tmp/model.bin" | cut -d' ' -f1)
"$file_peer" --file "$tmp/model.bin" --cert "$tmp/leaf.pem" --key "$tmp/leaf.key" --cut-first 123457 \
  --log "$tmp/ranges" > "$tmp/peer" &
peer_pid=$!
for _ in $(seq 50); do [[ -s "$tmp/peer" ]] && break; sleep 0.1; done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$tmp/peer")
[[ -n "$url" ]] || { echo "file-peer did not start" >&2; exit 1; }

v="$tmp/v"
mkdir -p "$v/runtime-whisper-b5130/Release"
cp "$fake" "$v/runtime-whisper-b5130/Release/whisper-cli"
check_fails "a digest that differs" "语音文件校验失败，下载内容未执行" \
  voice prepare "$v" --url="$url" --sha256="$(printf 'a%.0s' {1..64})" --size=$size --ca="$tmp/ca.pem" < /dev/null
check_true "no partial file after the failure" "$([[ ! -e "$v/voice-models/ggml-small-q5_1.part" ]]; echo $?)"
check_true "the cut reply was resumed with Range at its end" \
  "$([[ "$(cat "$tmp/ranges")" == $'-\nbytes=123457-' ]]; echo $?)" "$(cat "$tmp/ranges")"
check_match "installed once the digest matches" '\{"stage":"语音模型已就绪","completed":1,"total":1\}'$'\n''null$' \
  voice prepare "$v" --url="$url" --sha256="$sha" --size=$size --ca="$tmp/ca.pem" < /dev/null
check_true "the model is the host's file" "$(cmp -s "$tmp/model.bin" "$v/voice-models/ggml-small-q5_1.bin"; echo $?)"
mkdir -p "$tmp/w/runtime-whisper-b5130/Release"
cp "$fake" "$tmp/w/runtime-whisper-b5130/Release/whisper-cli"
check_fails "plain http is refused" "语音下载连接失败，请重试" \
  voice prepare "$tmp/w" --url="${url/https/http}" --sha256="$sha" --size=1 < /dev/null
check_fails "without the tool" "一键语音目前支持 Windows x64 桌面版" \
  voice prepare "$tmp/none" --url="$url" --sha256="$sha" < /dev/null

finish "voice"
