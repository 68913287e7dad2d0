#!/usr/bin/env bash
# Sets everything up and runs every test: unit tests, page tests, integration tests
# of the real app under a virtual display, and the unit tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer.
#   --quick   skip the sanitizer builds
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

step() { printf '\n=== %s ===\n' "$*"; }

step "set-up"
scripts/setup.sh

# Keycloak boots (a minute or two) while the code builds.
mkdir -p build
kc_port=$(python3 -c '
import socket
for port in range(18180, 18980, 2):
    try:
        pair = [socket.create_server(("127.0.0.1", p)) for p in (port, port + 1)]
    except OSError:
        continue
    print(port)
    break')
devstack/keycloak/keycloak.sh "$kc_port" > build/keycloak.log 2>&1 &
kc_pid=$!
trap 'kill $kc_pid 2>/dev/null || true; wait $kc_pid 2>/dev/null || true' EXIT

step "build"
scripts/build.sh

step "waiting for Keycloak on 127.0.0.1:$kc_port"
for _ in $(seq 1 300); do
  curl -sf "http://127.0.0.1:$((kc_port + 1))/health/ready" >/dev/null && break
  kill -0 $kc_pid 2>/dev/null || { cat build/keycloak.log; echo "Keycloak did not start" >&2; exit 1; }
  sleep 2
done
curl -sf "http://127.0.0.1:$((kc_port + 1))/health/ready" >/dev/null || { tail -50 build/keycloak.log; exit 1; }
export KEYCLOAK_URL="http://127.0.0.1:$kc_port"

step "unit tests and the sign-in test against Keycloak"
mkdir -p build/test-artifacts
ZELBRA_ARTIFACTS="$root/build/test-artifacts" ctest --test-dir build --output-on-failure --timeout 400 -j2

step "page tests"
(cd web && npm test --silent)
(cd web && ZELBRA_ARTIFACTS="$root/build/test-artifacts" npm run test:browser --silent)

step "development back end tests"
.venv/bin/python -m pytest -q devstack/backend/tests

step "integration tests (real app under Xvfb)"
ZELBRA_APP="$root/build/zelbra-desktop" ZELBRA_ARTIFACTS="$root/build/test-artifacts" \
  .venv/bin/python -m pytest -q tests/integration

step "fuzzers (smoke run)"
scripts/fuzz.sh 15

if [ $quick -eq 0 ]; then
  for sanitizer in address thread; do
    step "unit tests under the $sanitizer sanitizer"
    BUILD_DIR="$root/build-$sanitizer" scripts/build.sh -DZELBRA_BUILD_APP=OFF -DZELBRA_LIVEKIT=OFF \
      -DZELBRA_SANITIZE=$sanitizer \
      -DCMAKE_BUILD_TYPE=Debug
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
      ASAN_OPTIONS="detect_leaks=1" \
      UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
      ctest --test-dir "build-$sanitizer" --output-on-failure --timeout 600 -j2
  done
fi
step "all tests passed"
