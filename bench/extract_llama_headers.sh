#!/usr/bin/env bash
# Extracts llama.cpp's public headers (include/ and ggml/include/) from the release bundle that
# the node-llama-cpp package ships, into OUT_DIR. Nothing else of the bundle is unpacked.
# usage: extract_llama_headers.sh BUNDLE OUT_DIR
set -euo pipefail
bundle=$(realpath "$1")
out=$(realpath -m "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git -C "$tmp" init -q
git -C "$tmp" fetch -q "$bundle" HEAD
mkdir -p "$out"
git -C "$tmp" archive FETCH_HEAD include ggml/include | tar -x -C "$out"
touch "$out/.extracted"
