#!/usr/bin/env bash
# Peak resident memory of the server serving a mixture-of-experts checkpoint with expert
# streaming, where the expert stacks are several times the RAM budget the server is given.
# Writes a synthetic Qwen 3 MoE checkpoint (random 4-bit weights) with the generator, starts the
# server with QETA_MOE_STREAM and QETA_HARD_MEMORY_BYTES, asks for one completion, and prints the
# server's VmHWM next to the stacks' size and the bound
#   non-expert bytes + capacity x per-expert bytes x MoE layers + slack,
# with the capacity the applied plan published and the cache took, and as slack the program's own
# memory (its peak once loaded, less the non-expert bytes: binary, tokenizer, threads) plus
# SLACK_MB. Exits 1 when over the bound or when the cache did not take the plan's cap.
#
# usage: bench/moe_stream_memory.sh WORK_DIR [SERVER_BINARY]   (WORK_DIR is emptied of the
#        checkpoint afterwards; LAYERS, EXPERTS, HIDDEN, WIDTH, BUDGET_MB, SLACK_MB override)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$1
bin=${2:-$root/build/release/win-tarvo-server}
layers=${LAYERS:-8} experts=${EXPERTS:-128} hidden=${HIDDEN:-1024} width=${WIDTH:-1536}
budget_mb=${BUDGET_MB:-500} slack_mb=${SLACK_MB:-64}
model=$work/moe-synthetic
home=$work/moe-home
rm -rf "$model" "$home"
mkdir -p "$home"
trap '[ -n "${KEEP:-}" ] || rm -rf "$model" "$home"' EXIT
/usr/bin/python3 "$root/win-tarvo-server/arch/testdata/make_moe_checkpoint.py" --synthetic \
  "$model" "$layers" "$experts" "$hidden" "$width"

# Expert and non-expert bytes from the shards' headers.
read -r expert_bytes other_bytes < <(/usr/bin/python3 - "$model" <<'PY'
import json, os, struct, sys
expert = other = 0
for fn in os.listdir(sys.argv[1]):
    if not fn.endswith(".safetensors"):
        continue
    with open(os.path.join(sys.argv[1], fn), "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
    for name, t in header.items():
        if name == "__metadata__":
            continue
        size = t["data_offsets"][1] - t["data_offsets"][0]
        if "switch_mlp" in name:
            expert += size
        else:
            other += size
print(expert, other)
PY
)
per_expert=$((expert_bytes / (experts * layers)))
budget=$((budget_mb * 1000000))
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The admission check adds a fixed 4 GB slack of its own; the hard ceiling is what binds here.
env -i PATH="$PATH" HOME="$home" QETA_MOE_STREAM=1 ${NO_LIMIT:+QETA_NO_LIMIT=1} QETA_HARD_MEMORY_BYTES=${NO_LIMIT:+99000000000}${NO_LIMIT:-$budget} QETA_FORCE_LOAD=1 \
  QETA_ARRAY_THREADS=4 "$bin" --model "$model" --port "$port" >"$home/out" 2>"$home/err" &
pid=$!
for _ in $(seq 1 600); do
  if ! kill -0 $pid 2>/dev/null; then cat "$home/err" >&2; echo "server ended" >&2; exit 1; fi
  if curl -s "http://127.0.0.1:$port/health" | grep -q '"ready"'; then break; fi
  sleep 0.2
done
ready_kb=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
reply=$(curl -sS --max-time 300 -H 'Content-Type: application/json' \
  -d '{"model":"m","messages":[{"role":"user","content":"Name three colours."}],"max_tokens":16,"temperature":0}' \
  "http://127.0.0.1:$port/v1/chat/completions")
hwm_kb=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
kill $pid; wait $pid 2>/dev/null || true
plan_cap=$(sed -n 's/.*MoE-stream ecap published: \([0-9]*\).*/\1/p' "$home/err" | tail -1)
cache_cap=$(sed -n 's/^\[expert-cache\] \([0-9]*\) experts per layer.*/\1/p' "$home/err" | tail -1)
printf '%s\n' "$reply" > "$home/reply"
tokens=$(printf '%s' "$reply" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["usage"]["completion_tokens"])')
hwm=$((hwm_kb * 1024))
program=$((ready_kb * 1024 - other_bytes))
bound=$((other_bytes + cache_cap * per_expert * layers + program + slack_mb * 1048576))
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
echo "expert stacks:        $(mb $expert_bytes) ($layers MoE layers x $experts experts x $(mb $per_expert))"
echo "RAM budget given:     $(mb $budget) (QETA_HARD_MEMORY_BYTES; stacks are $(awk -v a=$expert_bytes -v b=$budget 'BEGIN{printf "%.1f", a/b}')x it)"
echo "non-expert bytes:     $(mb $other_bytes)"
echo "capacity:             plan $plan_cap, cache $cache_cap experts per layer"
echo "completion tokens:    $tokens"
echo "VmHWM once loaded:    $(mb $((ready_kb * 1024))) (program, tokenizer, resident weights)"
echo "peak resident VmHWM:  $(mb $hwm)"
echo "bound:                $(mb $bound) (non-expert + $cache_cap x $(mb $per_expert) x $layers + program $(mb $program) + $slack_mb MiB)"
[ -n "$cache_cap" ] && [ "$cache_cap" = "$plan_cap" ] || { echo "cache capacity is not the plan's cap" >&2; exit 1; }
[ "$hwm" -le "$bound" ] || { echo "peak resident memory over the bound" >&2; exit 1; }
echo OK
