#!/usr/bin/env bash
# Builds the benchmarks in a release tree (build/bench) and runs them.
#   scripts/bench.sh                 the side-by-side benchmark against llama.cpp (1B shapes)
#   scripts/bench.sh side [ARGS]     the same, ARGS to it (e.g. --models 1b,8b --threads 15,8)
#   scripts/bench.sh http [ARGS]     the server over HTTP against the same generation in process
#   scripts/bench.sh dense [ARGS]    decode and prefill of the 8B-shaped forward alone
#   scripts/bench.sh list            the benchmark programs built
#   scripts/bench.sh NAME [ARGS]     any of them by name
# The side-by-side one needs llama.cpp's prebuilt CPU libraries from npm (bench/ref, installed
# here on first use); synthetic models are written under $TMPDIR (default /tmp) once.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh" test >&2
"$root/scripts/ref.sh" >&2
ref="$root/bench/ref"
stamp="$ref/node_modules/.qeta-lock"
if ! { [ -f "$stamp" ] && cmp -s "$stamp" "$ref/package-lock.json"; }; then
  # Only the x64 CPU build is wanted: the optional GPU builds are left out, and the package's
  # install step (which would look for or build binaries) is not run.
  (cd "$ref" && npm ci --omit=optional --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
  cp "$ref/package-lock.json" "$stamp"
fi
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQETA_TESTS=OFF \
  -DQETA_BENCH=ON -DQETA_BENCH_PEER=ON >/dev/null
jobs=${QETA_BUILD_JOBS:-$(nproc)}
what=${1:-side}
[ $# -gt 0 ] && shift
case "$what" in
  side) target=quon_side_by_side ;;
  http) target=quon_http_decode ;;
  dense) target=quon_dense_decode ;;
  list)
    grep -hoE '^ *qeta_bench\([a-z_0-9]+' "$root"/bench/*.cmake "$root/CMakeLists.txt" | cut -d'(' -f2 | sort -u
    exit 0 ;;
  *) target=$what ;;
esac
ninja -C "$build" -j "$jobs" "$target" >&2
exec "$build/$target" "$@"
