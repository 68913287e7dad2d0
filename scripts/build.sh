#!/usr/bin/env bash
# Configures and builds the application and its tests into build/ (or $BUILD_DIR);
# with ZELBRA_TARGETS (names separated by spaces), only those targets.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
# Paths below the checkout hash as relative, so another clone reuses the cached objects.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
# A development build: the environment may name another update manifest and key
# (release builds configure with plain cmake and leave this off).
cmake -S "$root" -B "$build" -G Ninja -DZELBRA_DEVELOPMENT_SETTINGS=ON "$@" >/dev/null
targets=()
for target in ${ZELBRA_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" -j"$jobs" "${targets[@]}"
