#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking the
# server needs. Safe to run again: apt-get skips what is already there.
# Never install the unversioned Boost packages: they are 1.74 and conflict
# with the 1.81 headers the code is written against.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev mold ccache
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libboost-container1.81-dev libboost-stacktrace1.81-dev
  libssl-dev libsqlite3-dev libyaml-cpp-dev libcli11-dev libfmt-dev libidn2-dev libpsl-dev
  publicsuffix libcrypt-dev libcurl4-openssl-dev libssh-dev libre2-dev libc-ares-dev
  libnghttp2-dev libsodium-dev libjemalloc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by tests and benchmarks
  sqlite3 curl wrk nginx-light openssl openssh-server openssh-client pebble dnsmasq-base jq
  python3 python3-aiosmtpd iproute2 procps git chromium shellcheck
  netcat-openbsd iperf3 nghttp2-client python3-websockets gnutls-bin python3-h2
  # the multiplexer bench's outside peer (bench/mux/yamux.sh): Debian's Go and
  # the reference multiplexer library over a WebSocket library, as sources
  golang-go golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev
  # the install scripts: checked with shellcheck, run under dash, with sudo
  # for the tests' non-root logins
  shellcheck dash sudo
)

$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"

# Debian's node and npm, unless a node is installed already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

# playwright-core for the browser tests (drives the chromium above) and
# axe-core for their accessibility checks.
for pkg in playwright-core@1 axe-core@4; do
  if [ ! -d "/opt/qv-node/node_modules/${pkg%@*}" ]; then
    $SUDO npm install --prefix /opt/qv-node --no-audit --no-fund "$pkg"
  fi
done
