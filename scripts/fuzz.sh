#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (address + undefined sanitizers) and
# runs each for a bounded time. Usage: scripts/fuzz.sh [seconds-per-harness]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
scripts/install-deps.sh clang libclang-rt-14-dev
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFUZZ=ON -DSANITIZE=ON -DBUILD_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)" --target fuzzers
status=0
for h in $(find build-fuzz/fuzz -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$h")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=
  echo "== $name (${secs}s)"
  if ! "$h" -max_total_time="$secs" -rss_limit_mb=2048 "$corpus" $seeds >"build-fuzz/$name.log" 2>&1; then
    tail -40 "build-fuzz/$name.log"
    status=1
  fi
done
exit $status
