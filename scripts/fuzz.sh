#!/usr/bin/env bash
# Long fuzz runs with clang's libFuzzer under ASan: scripts/fuzz.sh <target> [seconds]
# (ctest runs the same targets briefly through a small driver in the test tree).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2; exit 2; }
cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQETA_SANITIZE=ON -DQETA_LIBFUZZER=ON >/dev/null
ninja -C "$root/build/fuzz" "$target"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
seeds=$(find "$root" -path "*/testdata/$target" -type d -not -path "$root/build/*" | head -n 1)
[ -n "$seeds" ] && cp -r "$seeds"/. "$corpus"/
"$root/build/fuzz/$target" -max_total_time="$seconds" "$corpus"
