#!/usr/bin/env bash
# Runs a command (the build's page step: npm run build) with the page's Node.js first on PATH.
set -euo pipefail
. "$(dirname "$0")/node-path.sh"
if ! vossel_node_ok; then
  echo "the page needs Node.js 20.19 or newer; bash scripts/setup.sh installs one" >&2
  exit 1
fi
exec "$@"
