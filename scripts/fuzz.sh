#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# bounded time on a copy of its corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); with TARGET names only those run. Per
# target it prints the executions and whether the run was clean, and exits
# non-zero when any target found a crash, a leak, a timeout or a broken
# property. Inputs that failed are copied to fuzz/findings/<target>/; once
# fixed, keep them in fuzz/regressions/<target>/, which every run replays.
#
# Environment: BUILD (default build-fuzz), JOBS (default 2), FUZZ_ARGS
# (extra libFuzzer flags).
set -uo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD=${BUILD:-build-fuzz}
JOBS=${JOBS:-2}

if ! [[ $SECONDS_PER_TARGET =~ ^[0-9]+$ ]] || [ "$SECONDS_PER_TARGET" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPELLUX_FUZZ=ON -DPELLUX_BUILD_TESTS=OFF -DPELLUX_WERROR=ON >/dev/null || exit 1

if [ $# -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=()
  for dir in fuzz/corpus/*/; do TARGETS+=("$(basename "$dir")"); done
fi
cmake --build "$BUILD" --target "${TARGETS[@]}" -j "$JOBS" || exit 1

# A crash must stop the run with a report; UBSan would otherwise only print.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pellux-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

failed=0
printf '%-22s %12s %10s %8s  %s\n' TARGET EXECUTIONS EXEC/S CORPUS RESULT
for target in "${TARGETS[@]}"; do
  binary="$BUILD/fuzz/$target"
  if [ ! -x "$binary" ]; then
    printf '%-22s %12s %10s %8s  %s\n' "$target" - - - "MISSING"
    failed=1
    continue
  fi
  corpus="$WORK/$target/corpus"
  artifacts="$WORK/$target/artifacts"
  mkdir -p "$corpus" "$artifacts" "$WORK/$target/tmp"
  [ -d "fuzz/corpus/$target" ] && cp -R "fuzz/corpus/$target/." "$corpus/"
  # Inputs that once failed are replayed first, as part of the corpus.
  [ -d "fuzz/regressions/$target" ] && cp -R "fuzz/regressions/$target/." "$corpus/"
  log="$WORK/$target/log"
  dict=()
  [ -f "fuzz/dicts/$target.dict" ] && dict=(-dict="fuzz/dicts/$target.dict")

  # Each target gets its own TMPDIR, so a crashed run leaves nothing behind.
  TMPDIR="$WORK/$target/tmp" "$binary" "$corpus" \
    -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" ${FUZZ_ARGS:-} >"$log" 2>&1
  status=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  size=$(find "$corpus" -type f | wc -l)
  if [ $status -eq 0 ] && [ -z "$(ls -A "$artifacts")" ]; then
    result=clean
  else
    failed=1
    kind=$(grep -m1 -oE 'ERROR: libFuzzer: [a-z-]+|ERROR: AddressSanitizer: [a-z-]+|ERROR: LeakSanitizer|runtime error|property broken: .*' "$log")
    result="FAILED (${kind:-exit status $status})"
    mkdir -p "fuzz/findings/$target"
    cp "$artifacts"/* "fuzz/findings/$target/" 2>/dev/null
    cp "$log" "fuzz/findings/$target/log"
    echo "---- $target: last lines of the log (whole log in fuzz/findings/$target/log)" >&2
    tail -n 40 "$log" >&2
  fi
  printf '%-22s %12s %10s %8s  %s\n' "$target" "${execs:-?}" "${rate:-?}" "$size" "$result"
done

exit $failed
