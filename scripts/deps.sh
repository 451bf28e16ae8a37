#!/usr/bin/env bash
# Installs the Debian packages of the named lists that are not installed yet: scripts/deps.txt
# (building and running the programs) always, and scripts/deps-test.txt (tests and benchmarks)
# with the argument "test". A no-op when everything is present; needs root (or sudo) only when
# something is missing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lists=("$here/deps.txt")
case "${1:-}" in
  "") ;;
  test) lists+=("$here/deps-test.txt") ;;
  *) echo "usage: $0 [test]" >&2; exit 2 ;;
esac
missing=()
for list in "${lists[@]}"; do
  while read -r pkg; do
    pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
    [ -n "$pkg" ] || continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$list"
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
