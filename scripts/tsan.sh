#!/usr/bin/env bash
# Builds the test programs that run threads with ThreadSanitizer (build-tsan/)
# and runs them. Extra CMake options pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${TSAN_BUILD_DIR:-build-tsan}"
source scripts/jobs.sh
cmake -S . -B "$dir" -G Ninja -DSANITIZE_THREAD=ON -DBUILD_BENCH=OFF -DAR_TEST_VECTORS_FROM="${AR_TEST_VECTORS_FROM:-}" "$@"
cmake --build "$dir" -j "$jobs" --target threaded_tests
# Every report is a failure; second_deadlock_stack helps reading lock-order reports.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$dir" -L threaded --output-on-failure -j "$jobs" --timeout 900
