#!/usr/bin/env bash
# Installs what is missing, configures into build/, builds and runs every test with JOBS
# parallel jobs (default: all cores), runs the tracker's tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer and the threaded tests under ThreadSanitizer, then each fuzz
# harness briefly.
# Extra CMake options pass through, e.g. scripts/test.sh -DSANITIZE=ON (with another BUILD_DIR).
# scripts/replay.sh builds in the same build/ with this configuration, so neither relinks the other's work.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/install-deps.sh
# The sanitizer and fuzz stages below take the same parallelism.
export JOBS=$jobs
cmake -S . -B "${BUILD_DIR:-build}" -G Ninja "$@"
cmake --build "${BUILD_DIR:-build}" -j "$jobs"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$jobs" --timeout 600
# The sanitizer stages copy this build's generated test data instead of making it with their slow tools.
export AR_TEST_VECTORS_FROM="$PWD/${BUILD_DIR:-build}/test_vectors"
# The memory-checked test programs once more under ASan + UBSan; SKIP_ASAN=1 leaves it out.
if [ "${SKIP_ASAN:-0}" != 1 ]; then
  scripts/asan.sh
fi
# The threaded test programs once more under ThreadSanitizer; SKIP_TSAN=1 leaves it out.
if [ "${SKIP_TSAN:-0}" != 1 ]; then
  scripts/tsan.sh
fi
# Each fuzz harness for a few seconds (clang build in build-fuzz/); SKIP_FUZZ=1 leaves it out.
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
fi
