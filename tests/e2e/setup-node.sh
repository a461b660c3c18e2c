#!/usr/bin/env bash
# Installs the Node test client (the ws package) next to the tests, once.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/ws ]]; then
  npm ci --silent --no-audit --no-fund >/dev/null
fi
