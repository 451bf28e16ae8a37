#!/usr/bin/env bash
# Load check of the status route: 64 wrk connections on /health while 16 streamed generations of
# the test architecture run in the continuous batch, and 200 connections trickle their headers a
# byte at a time beside 200 kept-alive ones that say nothing. Loopback only, bounded in time.
# Passes when every /health request got a 200 and the 99th percentile latency is under 50 ms.
#   scripts/load_health.sh [build-dir]   (default build/test; needs the quon_load_server target)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/test}
bin=$build/quon_load_server
[ -x "$bin" ] || { echo "missing $bin (ninja -C $build quon_load_server)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps.sh test)" >&2; exit 2; }

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
log=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$log"
}
trap cleanup EXIT

QETA_MAX_BATCH=16 QETA_SOURCE_DIR=$root timeout 60 "$bin" "$port" >"$log/server.out" 2>"$log/server.err" &
server_pid=$!
for _ in $(seq 100); do
  curl -sf "$base/health" 2>/dev/null | grep -q '"status":"ready"' && break
  sleep 0.1
done
curl -sf "$base/health" | grep -q '"status":"ready"' || { echo "server not ready" >&2; cat "$log/server.err" >&2; exit 1; }

for i in $(seq 16); do
  curl -sN --max-time 20 "$base/load/stream?seconds=12" >"$log/stream.$i" &
done
# Slow and idle clients: none of them may hold a thread the status route needs.
cat >"$log/slow.py" <<'PY'
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
def conn():
    s = socket.create_connection(("127.0.0.1", port))
    return s
idle = []
for _ in range(count):
    s = conn()
    s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
    s.recv(4096)
    idle.append(s)
slow = [conn() for _ in range(count)]
for s in slow:
    s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\nX-Slow: ")
end = time.time() + seconds
while time.time() < end:
    for s in slow:
        try:
            s.sendall(b"x")
        except OSError:
            pass
    time.sleep(0.1)
PY
/usr/bin/python3 "$log/slow.py" "$port" 200 9 &
slow_pid=$!
sleep 1
# Each connection waits 5 ms between requests: 64 busy pollers (~10k requests/s), not a flood
# whose queueing on a shared machine would measure the scheduler instead of the route.
echo 'function delay() return 5 end' >"$log/poll.lua"
wrk -t4 -c64 -d8s --timeout 2s --latency -s "$log/poll.lua" "$base/health" | tee "$log/wrk.txt"
wait_streams=0
for job in $(jobs -p); do
  [ "$job" = "$server_pid" ] && continue
  [ "$job" = "$slow_pid" ] && continue
  wait "$job" || wait_streams=1
done

fail=0
if grep -q "Non-2xx\|Socket errors" "$log/wrk.txt"; then
  echo "FAIL: some /health requests failed" >&2; fail=1
fi
p99=$(awk '$1=="99%" {print $2}' "$log/wrk.txt")
p99_ms=$(echo "$p99" | awk '/us$/ {sub("us","");print $1/1000; next} /ms$/ {sub("ms","");print $1; next} /s$/ {sub("s","");print $1*1000}')
echo "p99 /health latency: ${p99_ms} ms"
awk -v v="$p99_ms" 'BEGIN{exit !(v < 50)}' || { echo "FAIL: p99 ${p99_ms} ms >= 50 ms" >&2; fail=1; }
streamed=$(cat "$log"/stream.* | grep -c '^data: ' || true)
echo "generations streamed meanwhile: $streamed"
[ "$streamed" -ge 16 ] || { echo "FAIL: the streams produced too little" >&2; fail=1; }
[ "$wait_streams" -eq 0 ] || { echo "FAIL: a stream ended with an error" >&2; fail=1; }
grep -q "^data: error" "$log"/stream.* && { echo "FAIL: a generation failed" >&2; fail=1; }
exit $fail
