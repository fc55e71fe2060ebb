#!/usr/bin/env bash
# Installs with apt-get exactly the Debian packages the build, the tests and the service need, and
# with npm the pinned playwright-core the browser tests drive Debian's chromium with. lintian and
# systemd (for systemd-analyze) check the Debian package; installing systemd in a container only
# adds its files, it does not become the init.
# Idempotent: does nothing when everything is already present.
# Usage: scripts/install-deps.sh [--bench|--anchors]   (--bench adds what bench/ needs, --anchors
#   that and the peer engines bench/server/anchors.sh runs)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev nlohmann-json3-dev libxapian-dev xapian-tools libcurl4-openssl-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  curl openssl
  zsh fish groff-base
  lintian systemd
  nodejs chromium
)
# A Node.js from elsewhere may bring its own npm, which Debian's npm package would conflict with.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
if [[ "${1:-}" == "--bench" || "${1:-}" == "--anchors" ]]; then
  # prometheus brings promtool, which checks the /metrics text (its test skips without it; ~100 MB).
  packages+=(hyperfine valgrind sqlite3 libsqlite3-dev dict-gcide wordnet-base python3 python3-xapian jq rapidjson-dev
    prometheus)
fi
if [[ "${1:-}" == "--anchors" ]]; then
  packages+=(liblucene++-dev sphinxsearch libmariadb-dev)
fi

# The browser tests' one npm package, pinned by tests/browser/package-lock.json; never a browser download.
browser_deps() {
  local dir
  dir="$(dirname "$0")/../tests/browser"
  if [[ ! -f "$dir/node_modules/playwright-core/package.json" ]]; then
    echo "installing: playwright-core (npm)" >&2
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  browser_deps
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
browser_deps
