#!/usr/bin/env bash
# Builds the libFuzzer harnesses into build-fuzz/ (clang 16, ASan+UBSan) and runs each
# target for a while over a copy of its seed corpus (docs/reliability.md).
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Replays tests/fuzz/regressions/<target>/ first. Exits non-zero when a target
# crashes; the crash file's path is in the output.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-$(nproc)}
seconds=${1:-10}
[ $# -gt 0 ] && shift
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [seconds-per-target] [target...]" >&2; exit 2 ;; esac

export CC=${CC:-clang-16} CXX=${CXX:-clang++-16}
# Paths below the checkout hash as relative, so another clone reuses the cached objects.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$build" -G Ninja -DZELBRA_FUZZ=ON -DZELBRA_BUILD_APP=OFF -DZELBRA_BUILD_TESTS=OFF \
  -DZELBRA_LIVEKIT=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  read -r -a targets <<<"$(tr ';' ' ' <"$build/fuzz-targets.txt")"
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Leaks are reported at exit by LeakSanitizer; UBSan findings already abort.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Scratch space for the harnesses that write files (fuzz_archive), in memory where
# possible; removed at the end even when a harness crashed before cleaning up.
scratch=$(mktemp -d /dev/shm/zelbra-fuzz-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ZELBRA_FUZZ_SCRATCH=$scratch

failed=0
summary=()
for target in "${targets[@]}"; do
  binary=$build/$target
  [ -x "$binary" ] || { echo "no such fuzz target: $target" >&2; exit 2; }
  work=$build/fuzz-runs/$target
  corpus=$build/corpus/$target
  rm -rf "$work"
  mkdir -p "$work" "$corpus"
  # The run grows a copy: new inputs never land in the repository.
  if [ -d "$root/tests/fuzz/corpus/$target" ]; then
    cp -a "$root/tests/fuzz/corpus/$target/." "$corpus/"
  fi

  regressions=$root/tests/fuzz/regressions/$target
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "=== $target: replaying $(ls "$regressions" | wc -l) regression input(s)"
    if ! "$binary" -rss_limit_mb=2048 -timeout=10 "$regressions"/* >"$work/regressions.log" 2>&1; then
      tail -40 "$work/regressions.log"
      summary+=("$target: a regression input fails again (log: $work/regressions.log)")
      failed=1
      continue
    fi
  fi

  echo "=== $target: fuzzing for ${seconds}s"
  status=0
  (cd "$work" && "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/" "$corpus" >"$work/fuzz.log" 2>&1) || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$work/fuzz.log" | tail -1 || true)
  crash=$(ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | head -1 || true)
  if [ $status -ne 0 ] || [ -n "$crash" ]; then
    tail -60 "$work/fuzz.log"
    summary+=("$target: executions ${executions:-?}, ${cov:-cov: ?}, CRASHED (exit $status) input: ${crash:-see $work/fuzz.log}")
    failed=1
  else
    summary+=("$target: executions ${executions:-?}, ${cov:-cov: ?}, no crash")
  fi
done

echo
echo "=== fuzzing summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $failed
