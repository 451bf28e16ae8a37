#!/usr/bin/env bash
# Greedy decode speed of a mixture-of-experts checkpoint next to its dense equal, both served by
# the release server, alternating requests between the two: the server's own decode figure per
# request, medians and ranges over the cycles, and the ratio of the medians.
#
# usage: bench/moe_dense_http.sh MOE_DIR DENSE_DIR [CYCLES]   (default 5 cycles;
#        QETA_SERVER: the server binary, default build/bench/win-tarvo-server;
#        MAX_TOKENS: tokens per request, default 128)
# The checkpoints come from arch/testdata/make_moe_checkpoint.py: --synthetic for the mixture
# and --synthetic-dense with the same shape arguments for its dense equal (the tokenizer files
# beside them).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${QETA_SERVER:-"$root/build/bench/win-tarvo-server"}
moe=$1
dense=$2
cycles=${3:-5}
max_tokens=${MAX_TOKENS:-128}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

jq -n --argjson n "$max_tokens" '{model: "bench", max_tokens: $n, temperature: 0, top_k: 1,
  messages: [{role: "user", content: "Tell a long story about a lighthouse keeper."}]}' \
  >"$work/body.json"

start() {  # label, model dir
  local label=$1 port
  port=$((20000 + RANDOM % 20000))
  mkdir -p "$work/$label-home"
  HOME="$work/$label-home" "$server" --host 127.0.0.1 --model "$2" --port "$port" \
    >"$work/$label.out" 2>"$work/$label.err" &
  pids+=($!)
  until curl -s "127.0.0.1:$port/health" | grep -q '"ready"'; do
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/$label.err" >&2; exit 1; }
    sleep 0.5
  done
  echo "$port" >"$work/$label.port"
}

# One request; appends the decode rate the server logged for it to $work/LABEL.rates.
request() {  # label
  local label=$1 before line
  before=$(wc -l <"$work/$label.err")
  curl -s "127.0.0.1:$(cat "$work/$label.port")/v1/chat/completions" \
    -H 'Content-Type: application/json' --data-binary @"$work/body.json" >/dev/null
  line=$(tail -n +"$((before + 1))" "$work/$label.err" | grep -E '^\[mlx-tarvo\] decode: ' | tail -1)
  [[ -n $line ]] || { echo "$label: no decode line" >&2; exit 1; }
  # "... decode:  N tok in S s = R tok/s"
  awk '{for (i = 1; i <= NF; i++) if ($i == "tok/s") print $(i - 1)}' <<<"$line" \
    >>"$work/$label.rates"
  printf '  %-6s %s\n' "$label" "${line#\[mlx-tarvo\] decode: }"
}

stats() {  # label: median min max
  sort -g "$work/$1.rates" | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'
}

start moe "$moe"
start dense "$dense"
request moe >/dev/null  # warm-up: first touches of the mapped weights
request dense >/dev/null
: >"$work/moe.rates"
: >"$work/dense.rates"
echo "$max_tokens greedy tokens per request, $cycles cycles, load: $(uptime | sed 's/.*average: //')"
for ((c = 1; c <= cycles; c++)); do
  echo "cycle $c"
  request moe
  request dense
done
read -r mm ml mh < <(stats moe)
read -r dm dl dh < <(stats dense)
printf 'moe    %7.1f tok/s [%.1f-%.1f]\n' "$mm" "$ml" "$mh"
printf 'dense  %7.1f tok/s [%.1f-%.1f]\n' "$dm" "$dl" "$dh"
awk -v m="$mm" -v d="$dm" 'BEGIN {printf "moe / dense of the medians: %.2f (dense time / moe time)\n", m / d}'
# The ratio within each cycle (its two requests ran next to each other): median and range.
paste "$work/moe.rates" "$work/dense.rates" | awk '{print $1 / $2}' | sort -g | awk '{v[NR] = $1}
  END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
       printf "moe / dense per cycle: %.2f [%.2f-%.2f]\n", m, v[1], v[NR]}'
echo "load after: $(uptime | sed 's/.*average: //')"
