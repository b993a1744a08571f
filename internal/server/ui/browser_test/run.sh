#!/usr/bin/env bash
# Runs the browser test: starts the page-kit test server on loopback, then
# drives Debian's chromium through playwright-core against it.
#   run.sh <path to qv_ui_browser_server>
# Exit code 77 (skipped) when chromium or node is missing.
set -euo pipefail
server_bin=$1
here=$(cd "$(dirname "$0")" && pwd)
chromium=${QV_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "SKIP: $chromium is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
if ! command -v node >/dev/null; then
  echo "SKIP: node is not installed"
  exit 77
fi
if [ -d /opt/qv-node/node_modules/playwright-core ]; then
  export NODE_PATH=/opt/qv-node/node_modules
else
  # Not provisioned: install into the build tree once, from the npm registry.
  local_dir="$PWD/node"
  if [ ! -d "$local_dir/node_modules/playwright-core" ]; then
    npm install --prefix "$local_dir" --no-audit --no-fund playwright-core@1 >/dev/null
  fi
  export NODE_PATH="$local_dir/node_modules"
fi

profile=$(mktemp -d)
out=$(mktemp)
"$server_bin" >"$out" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$profile" "$out"
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -q '^PORT ' "$out" && break
  sleep 0.05
done
port=$(sed -n 's/^PORT //p' "$out")
if [ -z "$port" ]; then
  echo "FAIL: the test server did not start"
  exit 1
fi
node "$here/browser_test.js" "http://127.0.0.1:$port" "$chromium" "$profile"
