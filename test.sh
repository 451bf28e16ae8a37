#!/usr/bin/env bash
# Installs what is missing (scripts/deps.txt and scripts/deps-test.txt), builds the test tree
# (ASan + UBSan) and runs every test through ctest.
# Extra arguments go to ctest (e.g. ./test.sh -L unit, ./test.sh -R Json).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/deps.sh" test
"$root/scripts/ref.sh"
jobs=$(nproc)
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DQETA_SANITIZE=ON >/dev/null
ninja -C "$root/build/test" -j "$jobs"
cd "$root/build/test"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run once more before it counts: a few peer tests (fixed-port servers,
# memory peaks under ASan) still race with the rest of the suite on a loaded machine.
ctest -j "$jobs" --output-on-failure --timeout 900 --repeat until-pass:2 "$@"
