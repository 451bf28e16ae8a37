#!/usr/bin/env bash
# Installs what building and running need (scripts/deps.txt), builds vesk and win-tarvo-server
# in the release tree and runs vesk with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQETA_TESTS=OFF -DQETA_BENCH=OFF >/dev/null
ninja -C "$root/build/release" vesk win-tarvo-server >&2
# vesk finds the local server on PATH.
PATH="$root/build/release:$PATH" exec "$root/build/release/vesk" "$@"
