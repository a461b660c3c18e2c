#!/usr/bin/env bash
# Installs the Node packages of the whole-process tests (the ws client and
# playwright-core, which drives Debian's chromium) next to the tests, exactly
# as package-lock.json pins them; again whenever the lock changes.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.installed-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  # playwright-core never fetches a browser on install; the variable keeps it so.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --silent --no-audit --no-fund >/dev/null
  echo "$want" >"$stamp"
fi
