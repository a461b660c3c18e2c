#!/usr/bin/env bash
# Runs a command in a private network namespace with its own loopback, so that
# several developers can run whole-process tests on port 7777 side by side.
#   scripts/isolated.sh ctest --test-dir build/mine -L e2e
set -euo pipefail
exec unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
