#!/usr/bin/env bash
# Installs the Debian packages and npm modules the build and the tests need.
# Idempotent and quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build ccache pkg-config make
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libfmt-dev libyaml-cpp-dev libsqlite3-dev libssl-dev libcrypt-dev libre2-dev
  libutf8proc-dev libturbojpeg0-dev libspng-dev libpugixml-dev libcurl4-openssl-dev
  libnice-dev libsrtp2-dev libnghttp2-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  librsvg2-bin webp libvips-tools
  chromium chromium-driver coturn pebble fonts-noto-cjk
  curl ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "installing Node.js from Debian"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
fi

# npm modules of the web client and the browser tests; reinstalled only when the lock file changed.
for dir in web tests/e2e; do
  [ -f "$dir/package.json" ] || continue
  stamp="$dir/node_modules/.install-stamp"
  lock="$dir/package-lock.json"
  if [ ! -f "$stamp" ] || { [ -f "$lock" ] && [ "$lock" -nt "$stamp" ]; }; then
    echo "installing npm modules in $dir"
    (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
    touch "$stamp"
  fi
done
