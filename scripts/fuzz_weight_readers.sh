#!/usr/bin/env bash
# Long fuzz runs of the server's weight-file readers (safetensors, GGUF, QZ01), each for the
# given number of seconds (default 60): scripts/fuzz_weight_readers.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
for target in safetensors_reader_fuzz gguf_reader_fuzz qz_reader_fuzz; do
  "$root/scripts/fuzz.sh" "$target" "$seconds"
done
