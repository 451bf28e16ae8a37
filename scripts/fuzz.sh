#!/usr/bin/env bash
# Long fuzz runs with libFuzzer under ASan+UBSan, every library of the target instrumented:
#   scripts/fuzz.sh <target>... [seconds]     one or more fuzz targets (default 60 s each)
#   scripts/fuzz.sh all [seconds]             every *_fuzz.cpp of the tree
# ctest runs the same targets briefly through a small driver in the test tree.
#
# Targets build with Debian's clang. The agent's sources use std::expected, which clang 14
# cannot compile against Debian's libstdc++ 12; those targets build with g++, whose
# basic-block coverage testkit/fuzz/gcc_coverage.cpp hands to the same libFuzzer.
# Each run starts from the target's seeds (testdata/<target> beside its source) and prints
# libFuzzer's final line; a crash leaves its input in build/fuzz-findings/<target>/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: scripts/fuzz.sh <target>...|all [seconds]" >&2; exit 2; }

seconds=60
args=("$@")
if [[ ${args[-1]} =~ ^[0-9]+$ ]]; then
  seconds=${args[-1]}
  unset 'args[-1]'
fi
targets=()
for a in "${args[@]}"; do
  if [ "$a" = all ]; then
    while IFS= read -r f; do targets+=("$(basename "$f" .cpp)"); done < <(
      find "$root" -name '*_fuzz.cpp' -not -path "$root/build/*" | sort)
  else
    targets+=("$a")
  fi
done

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: installing clang (Debian's clang ships libFuzzer)" >&2
  $( [ "$(id -u)" -eq 0 ] || echo sudo ) apt-get install -y clang >/dev/null || { echo "fuzz.sh: apt-get install clang failed" >&2; exit 2; }
fi
archive=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)
[ -f "$archive" ] || archive=$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' | head -n 1)
[ -f "$archive" ] || { echo "fuzz.sh: clang's libFuzzer archive not found" >&2; exit 2; }

common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DQETA_SANITIZE=ON -DQETA_LIBFUZZER=ON)
configured=""
tree_of() {  # the build tree a target is built in: clang's, or g++'s for the agent's sources
  local src
  src=$(find "$root" -name "$1.cpp" -not -path "$root/build/*" | head -n 1)
  [ -n "$src" ] || { echo "fuzz.sh: no source $1.cpp" >&2; exit 2; }
  case "${src#"$root"/}" in
    vesk/*) echo gcc ;;
    *) echo clang ;;
  esac
}
configure() {
  case " $configured " in *" $1 "*) return ;; esac
  if [ "$1" = clang ]; then
    cmake -S "$root" -B "$root/build/fuzz" "${common[@]}" -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  else
    cmake -S "$root" -B "$root/build/fuzz-gcc" "${common[@]}" -DCMAKE_C_COMPILER=gcc \
      -DCMAKE_CXX_COMPILER=g++ -DQETA_LIBFUZZER_ARCHIVE="$archive" >/dev/null
  fi
  configured="$configured $1"
}
dir_of() { [ "$1" = clang ] && echo "$root/build/fuzz" || echo "$root/build/fuzz-gcc"; }

# Build everything first, so that a build failure stops before any long run.
for t in "${targets[@]}"; do
  kind=$(tree_of "$t")
  configure "$kind"
  ninja -C "$(dir_of "$kind")" -j "${FUZZ_JOBS:-6}" "$t"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
summary=()
status=0
for t in "${targets[@]}"; do
  kind=$(tree_of "$t")
  corpus=$work/$t
  mkdir -p "$corpus"
  seeds=$(find "$root" -path "*/testdata/$t" -type d -not -path "$root/build/*" | head -n 1)
  nseeds=0
  if [ -n "$seeds" ]; then
    cp -r "$seeds"/. "$corpus"/
    nseeds=$(find "$corpus" -type f | wc -l)
  fi
  findings=$root/build/fuzz-findings/$t
  mkdir -p "$findings"
  echo "== $t ($kind, $nseeds seeds, ${seconds}s)"
  rc=0
  (cd "$findings" && "$(dir_of "$kind")/$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$work/$t.log" 2>&1) || rc=$?
  last=$(grep -E '^#[0-9]+' "$work/$t.log" | tail -n 1 || true)
  init=$(grep -E 'INITED' "$work/$t.log" | head -n 1 || true)
  tail -n 3 "$work/$t.log"
  cov_init=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' <<<"$init")
  cov_last=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  if [ "$rc" -ne 0 ]; then
    status=1
    grep -E 'ERROR|SUMMARY|==[0-9]+==' "$work/$t.log" | head -n 5 >&2 || true
    cp "$work/$t.log" "$findings/run.log"
    summary+=("$t [$kind]: FINDING (exit $rc), cov ${cov_init:-?} -> ${cov_last:-?}; see $findings")
  else
    summary+=("$t [$kind]: cov ${cov_init:-?} -> ${cov_last:-?}, no finding")
  fi
done
echo "== summary (${seconds}s each; cov: seeds only -> end of run)"
printf '%s\n' "${summary[@]}"
exit $status
