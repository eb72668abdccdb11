#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (address + undefined sanitizers) and
# runs each for a bounded time. Usage: scripts/fuzz.sh [seconds-per-harness]
# FUZZ_JOBS=n runs n harnesses at a time (default 1); FUZZ_BUILD_JOBS sets the
# build's parallelism (default: JOBS, else all cores). Each harness ends with one summary
# line: runs, coverage, features and corpus size, and whether it found anything.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
jobs=${FUZZ_JOBS:-1}
scripts/install-deps.sh clang libclang-rt-14-dev
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFUZZ=ON -DSANITIZE=ON -DBUILD_BENCH=OFF
cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-${JOBS:-$(nproc)}}" --target fuzzers

run_one() {
  local h=$1 name corpus seeds log
  name=$(basename "$h")
  corpus=build-fuzz/corpus/$name
  log=build-fuzz/$name.log
  mkdir -p "$corpus"
  seeds=fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=
  if "$h" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" $seeds >"$log" 2>&1; then
    echo ok >"$log.status"
  else
    echo failed >"$log.status"
  fi
}

summary() {
  local name=$1 log=build-fuzz/$1.log stats runs
  stats=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+//')
  runs=$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}')
  echo "== $name: $(cat "$log.status"), ${runs:-?} runs in ${secs}s, ${stats:-no coverage line}"
}

harnesses=$(find build-fuzz/fuzz -type f -executable -name 'fuzz_*' | sort)
for h in $harnesses; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  echo "== $(basename "$h") (${secs}s)"
  run_one "$h" &
done
wait

status=0
for h in $harnesses; do
  name=$(basename "$h")
  summary "$name"
  if [ "$(cat "build-fuzz/$name.log.status")" != ok ]; then
    tail -40 "build-fuzz/$name.log"
    status=1
  fi
done
exit $status
