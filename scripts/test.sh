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
. scripts/lib/keycloak.sh
start_keycloak build/keycloak.log
trap stop_keycloak EXIT

step "build"
scripts/build.sh

step "package"
# The .deb from the release build (build-release/, mostly ccache hits after the build
# above), checked by lintian; the integration tests install it into a temporary root.
packages=$(scripts/package.sh)
ZELBRA_DEB=$(printf '%s\n' "$packages" | grep '\.deb$')
export ZELBRA_DEB

wait_keycloak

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
    # The address build has the LiveKit adapter too (the library itself is not
    # instrumented, our side of it is); ThreadSanitizer cannot follow the library's threads.
    livekit=OFF
    [ $sanitizer = address ] && livekit=ON
    BUILD_DIR="$root/build-$sanitizer" scripts/build.sh -DZELBRA_BUILD_APP=OFF -DZELBRA_LIVEKIT=$livekit \
      -DZELBRA_SANITIZE=$sanitizer \
      -DCMAKE_BUILD_TYPE=Debug
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
      ASAN_OPTIONS="detect_leaks=1" \
      LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
      UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
      ctest --test-dir "build-$sanitizer" --output-on-failure --timeout 600 -j2
    if [ $sanitizer = address ]; then
      step "the room adapter under AddressSanitizer against a real LiveKit server"
      ZELBRA_LIVEKIT_TESTS="$root/build-address/zelbra_livekit_tests" \
        .venv/bin/python -m pytest -q tests/integration/test_livekit_room.py
    fi
  done
fi
step "all tests passed"
