#!/usr/bin/env bash
# Memory, start-up and idle CPU of the app, signed in on a virtual display, against the
# development stack (bench/memory_bench.py). Run after scripts/setup.sh and a build.
#   ZELBRA_IDLE_SECONDS   how long idle CPU is watched (60)
#   ZELBRA_APP            the binary to measure (build/zelbra-desktop)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mkdir -p build
. scripts/lib/keycloak.sh
start_keycloak build/keycloak-measure.log
trap stop_keycloak EXIT
wait_keycloak
.venv/bin/python -m pytest -q -s -p no:cacheprovider bench/memory_bench.py
