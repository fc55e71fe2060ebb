#!/usr/bin/env bash
# Installs with apt-get exactly the Debian packages the build, the tests and the service need.
# Idempotent: does nothing when every package is already present.
# Usage: scripts/install-deps.sh [--bench]   (--bench adds what bench/ needs)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev nlohmann-json3-dev libxapian-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  curl
  zsh fish groff-base
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(hyperfine valgrind sqlite3 libsqlite3-dev dict-gcide wordnet-base python3 jq rapidjson-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
