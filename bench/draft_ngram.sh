#!/usr/bin/env bash
# Greedy decode speed of the release server with n-gram drafting on next to off, over a
# code-editing request whose answer may repeat much of its prompt, and the accepted-draft rate.
# usage: bench/draft_ngram.sh MODEL_DIR [context tokens ...]   (default contexts: 512 4096;
#        QETA_SERVER: the server binary, default build/release/win-tarvo-server)
# The model is a checkpoint from win-tarvo-server/arch/testdata/make_dense_checkpoint.py whose
# greedy answer repeats, so most drafts are right:
#   8B-shaped, 4-bit:  --qwen3-8b-q4 DIR --repeat
#   1B-shaped, bf16:   qwen3_repeat DIR --layers 16 --hidden 2048 --vocab 151936
#                      (2.9 GB; the 9-token verify step runs the unquantised products of many rows)
# The release tree of scripts/bench.sh holds the server too: ninja -C build/bench win-tarvo-server,
# then QETA_SERVER=build/bench/win-tarvo-server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${QETA_SERVER:-"$root/build/release/win-tarvo-server"}
model=$1
shift
contexts=("$@")
[[ ${#contexts[@]} -gt 0 ]] || contexts=(512 4096)
max_tokens=${MAX_TOKENS:-128}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
pid=

# A source file of about n tokens (a line of this code is about 20 tokens with the Qwen 3
# tokenizer) and the edit asked.
body() {
  local lines=$(($1 / 20)) code=""
  for ((i = 0; i < lines; i++)); do code+="    total_$i = compute_value(items[$i], scale) + offset"$'\n'; done
  jq -n --arg code "$code" --argjson n "$max_tokens" '{model: "bench", max_tokens: $n,
    temperature: 0, top_k: 1, messages: [{role: "user", content:
    ("Rename offset to base in this function and print it whole:\n" + $code)}]}'
}

run() {  # label, env...
  local label=$1 port
  shift
  port=$((20000 + RANDOM % 20000))
  env -u QETA_NO_NGRAM HOME="$work" "$@" "$server" --model "$model" --port "$port" \
    >"$work/out" 2>"$work/err" &
  pid=$!
  until curl -s "localhost:$port/health" | grep -q '"ready"'; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
    sleep 0.5
  done
  for ctx in "${contexts[@]}"; do
    body "$ctx" >"$work/body.json"
    local before
    before=$(wc -l <"$work/err")
    curl -s "localhost:$port/v1/chat/completions" -H 'Content-Type: application/json' \
      --data-binary @"$work/body.json" >"$work/reply.json"
    local prompt stats
    prompt=$(jq -r '.usage.prompt_tokens // empty' "$work/reply.json")
    if [[ -z $prompt ]]; then
      printf '%-10s context %s: %s\n' "$label" "$ctx" "$(head -c 300 "$work/reply.json")"
      continue
    fi
    stats=$(tail -n +"$((before + 1))" "$work/err" | grep -E '^\[mlx-tarvo\] decode:  ' | tail -1 || true)
    local ngram
    ngram=$(tail -n +"$((before + 1))" "$work/err" | grep -oE '\[ngram: [0-9]+/[0-9]+ = [0-9]+% acc\]' | tail -1 || true)
    printf '%-10s prompt=%-5s %s %s\n' "$label" "$prompt" "${stats#\[mlx-tarvo\] decode:  }" \
      "${ngram:-[ngram: none]}"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

echo "model: $model, $max_tokens greedy tokens per request"
run "ngram-on"
run "ngram-off" QETA_NO_NGRAM=1
