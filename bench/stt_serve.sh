#!/usr/bin/env bash
# The transcription route of the real server beside chat, on the generated speech model (the
# speech tests' fixtures) and a tiny Qwen 3 checkpoint from the dense generator:
#  - chat: first-token times of a streamed chat every EVERY s (official OpenAI client) beside a
#    transcription of MINUTES minutes, and alone, at THREADS array threads, with the load;
#  - memory: the server's anonymous memory (RssAnon) after a warm-up, after UPLOADS uploads of a
#    30 s recording, and after UPLOADS failed uploads of 650 KB that are not audio.
# usage: bench/stt_serve.sh WORK_DIR [SERVER_BINARY]   (PHASES="chat memory", MINUTES=20,
#        THREADS=3, EVERY=2, UPLOADS=50, FIXTURE=build/test/stt_fixture)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$1
bin=${2:-$root/build/release/win-tarvo-server}
phases=${PHASES:-chat memory} minutes=${MINUTES:-20} threads=${THREADS:-3} every=${EVERY:-2}
uploads=${UPLOADS:-50} fixture=${FIXTURE:-$root/build/test/stt_fixture}
openai=$root/tests/ref/node_modules/openai
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 2; }
[ -d "$openai" ] || { echo "missing $openai (scripts/ref.sh)" >&2; exit 2; }
mkdir -p "$work"
/usr/bin/python3 "$root/win-tarvo-server/media/audio/testdata/speech_ref.py" fixtures "$fixture"
model=$work/tiny-qwen3
if [ ! -f "$model/config.json" ]; then
  /usr/bin/python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import make_dense_checkpoint as g; g.Model('qwen3_f32', seed=7, shape={'vocab': 151936}).write(sys.argv[2])" \
    "$root/win-tarvo-server/arch/testdata" "$model"
fi
spoken=$fixture/spoken_16k.wav
spoken_s=$(soxi -D "$spoken" | cut -d. -f1)
[ -f "$work/long.wav" ] && [ "$(soxi -D "$work/long.wav" | cut -d. -f1)" = $((minutes * 60)) ] ||
  sox "$spoken" "$work/long.wav" repeat $((minutes * 60 / spoken_s + 1)) trim 0 $((minutes * 60))
[ -f "$work/30s.wav" ] || sox "$spoken" "$work/30s.wav" repeat $((30 / spoken_s + 1)) trim 0 30
[ -f "$work/junk.bin" ] || head -c 665600 /dev/urandom >"$work/junk.bin"

pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
start_server() {  # threads
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  base=http://127.0.0.1:$port
  mkdir -p "$work/home/tmp"
  HOME=$work/home TMPDIR=$work/home/tmp QETA_STT= QETA_STT_MODEL=$fixture/model/model.safetensors \
    QETA_ARRAY_THREADS=$1 "$bin" --model "$model" --port "$port" >"$work/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    curl -sf "$base/health" 2>/dev/null | grep -q '"status":"ready"' && return 0
    sleep 0.1
  done
  echo "server not ready" >&2
  tail "$work/server.log" >&2
  exit 1
}
stop_server() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}
steal() { awk '/^cpu /{print $9}' /proc/stat; }
load() { echo "loadavg $(cut -d' ' -f1-3 /proc/loadavg), steal ticks $(steal)"; }
upload() { curl -s -o /dev/null -w '%{http_code}' -F "file=@$1" "$base/v1/audio/transcriptions"; }
anon_kb() { awk '/^RssAnon/{print $2}' "/proc/$pid/status"; }

for phase in $phases; do
  case $phase in
    chat)
      start_server "$threads"
      echo "chat beside a $minutes min transcription, $threads threads; before: $(load)"
      s0=$(steal)
      node "$root/bench/stt_beside_chat.mjs" "$openai" "$base/v1" "$work/long.wav" "$every"
      echo "after: $(load), steal during the run $(( $(steal) - s0 )) ticks"
      stop_server
      ;;
    memory)
      start_server "$threads"
      upload "$work/30s.wav" >/dev/null
      upload "$work/junk.bin" >/dev/null
      before=$(anon_kb)
      t0=$(date +%s.%N)
      for _ in $(seq "$uploads"); do [ "$(upload "$work/30s.wav")" = 200 ] || echo "an upload failed" >&2; done
      t1=$(date +%s.%N)
      good=$(anon_kb)
      for _ in $(seq "$uploads"); do [ "$(upload "$work/junk.bin")" = 400 ] || echo "a failed upload was not 400" >&2; done
      bad=$(anon_kb)
      threads_now=$(ls "/proc/$pid/task" | wc -l)
      echo "anonymous memory: ${before} kB after warm-up; ${good} kB after $uploads uploads of 30 s" \
           "($(echo "($good - $before) / $uploads" | bc -l | cut -c1-6) kB each," \
           "$(echo "($t1 - $t0) / $uploads" | bc -l | cut -c1-5) s each);" \
           "${bad} kB after $uploads failed uploads ($(echo "($bad - $good) / $uploads" | bc -l | cut -c1-6) kB each);" \
           "$threads_now threads; $(load)"
      stop_server
      ;;
  esac
done
