#!/usr/bin/env bash
# Installs what is missing, builds, starts the servers the tests need and runs every
# test through ctest. Extra arguments go to ctest (e.g. -R Naplo).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
source ./scripts/test-servers.sh
# Programs the tests start must not see a Corvalux service running on this computer
# (they would join it as its clients): their run folder is a private one.
CORVALUX_RUN_DIR="$(mktemp -d)"
export CORVALUX_RUN_DIR
trap 'cvx_stop_test_servers; cvx_release_demo_ports; rm -rf "$CORVALUX_RUN_DIR"' EXIT
cvx_reserve_demo_ports
cvx_start_test_servers
ctest --test-dir build --output-on-failure --timeout 600 -j "$(nproc)" "$@"
