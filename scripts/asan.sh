#!/usr/bin/env bash
# Builds the memory-checked test programs with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/) and runs them. Extra CMake options pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${ASAN_BUILD_DIR:-build-asan}"
source scripts/jobs.sh
cmake -S . -B "$dir" -G Ninja -DSANITIZE=ON -DBUILD_BENCH=OFF -DAR_TEST_VECTORS_FROM="${AR_TEST_VECTORS_FROM:-}" "$@"
cmake --build "$dir" -j "$jobs" --target memcheck_tests
# Any report fails the test that caused it.
ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}" \
  ctest --test-dir "$dir" -L memcheck --output-on-failure -j "$jobs" --timeout 900
